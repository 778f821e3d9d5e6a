/*
 * Wraps one argument in double quotes, counting each run of backslashes until the next character
 * decides how many to write.
 */
#include "common/quoted_argument.h"

namespace common {

std::u16string quoted_argument(std::u16string_view text) {
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : text) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // One backslash before a quote becomes 2*1+1 = 3 and then the quote, read back as a literal
      // backslash and a literal quote.
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote would escape it.
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace common
