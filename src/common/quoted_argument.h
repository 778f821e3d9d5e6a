#pragma once
// The quoting of one command-line argument that CommandLineToArgvW and the C run time read back
// unchanged: a double quote, the text with the backslashes before each quote doubled and that
// quote escaped, the backslashes before the closing quote doubled, and the closing quote. Whether
// an argument needs quoting at all is the caller's rule.

#include <string>
#include <string_view>

namespace common {

std::u16string quoted_argument(std::u16string_view text);

}  // namespace common
