#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace managed_v3::controller {

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" into Unix seconds. The fraction is
// dropped; anything else, a leap second or an instant before 1970 gives none.
std::optional<std::uint64_t> parse_rfc3339_secs(std::string_view text);

}  // namespace managed_v3::controller
