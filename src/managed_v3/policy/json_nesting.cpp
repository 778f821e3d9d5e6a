#include "managed_v3/policy/json_nesting.h"

#include <cstring>

#include "managed_v3/policy/frame_errors.h"

namespace managed_v3::policy {

common::IoResult<void> check_json_nesting(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t depth = 0;
  while (p < end) {
    const char byte = *p++;
    switch (byte) {
      case '"': {
        // Inside a string a backslash escapes the next byte, so a quote ends the string exactly
        // when an even number of backslashes stands right before it. Searching for the quote
        // keeps this one fast pass over long strings.
        for (;;) {
          const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
          if (quote == nullptr) return common::fail(invalid_frame());
          std::size_t backslashes = 0;
          for (const char* q = quote; q > p && q[-1] == '\\'; --q) ++backslashes;
          p = quote + 1;
          if (backslashes % 2 == 0) break;
        }
        break;
      }
      case '[':
      case '{':
        if (++depth > kMaxJsonNesting) return common::fail(invalid_frame());
        break;
      case ']':
      case '}':
        if (depth == 0) return common::fail(invalid_frame());
        --depth;
        break;
      default:
        break;
    }
  }
  if (depth != 0) return common::fail(invalid_frame());
  return {};
}

}  // namespace managed_v3::policy
