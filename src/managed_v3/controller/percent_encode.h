#pragma once

#include <string>
#include <string_view>

namespace managed_v3::controller {

// Copies A-Z, a-z, 0-9 and "-._~"; every other byte becomes "%" and two uppercase hex digits.
std::string percent_encode(std::string_view text);

}  // namespace managed_v3::controller
