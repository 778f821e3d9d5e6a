/*
 * Builds the command line and the environment string for CreateProcessW; command_line quotes the
 * program and then each argument, and stops at the first one that fails.
 */
#include "txn/children/command_line.h"

#include "common/quoted_argument.h"
#include "txn/sys/win32_error.h"

namespace txn::children {

Win32Result<std::u16string> quote_argument(std::u16string_view text) {
  // An embedded NUL would cut short the string CreateProcessW reads, so it is refused.
  if (text.find(u'\0') != std::u16string_view::npos) {
    return common::fail(sys::kErrorInvalidParameter);
  }
  // An empty text is always quoted, so it stays an argument of its own instead of vanishing from
  // the line.
  if (!text.empty() && text.find_first_of(u" \t\"") == std::u16string_view::npos) {
    return std::u16string(text);
  }
  return common::quoted_argument(text);
}

Win32Result<std::u16string> command_line(std::u16string_view program,
                                         std::span<const std::u16string> arguments) {
  auto line = quote_argument(program);
  if (!line) return line;
  for (const std::u16string& argument : arguments) {
    auto quoted = quote_argument(argument);
    if (!quoted) return quoted;
    line->push_back(u' ');
    *line += *quoted;
  }
  return line;
}

std::u16string environment_block(std::u16string_view windows_directory) {
  std::u16string block = u"SystemRoot=";
  block += windows_directory;
  // The first NUL ends the single entry and the second ends the block.
  block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

}  // namespace txn::children
