#pragma once
// Checks on texts that the core reports.

#include <string_view>

namespace managed_v3::controller {

// 36 bytes, "-" at positions 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool is_uuid_text(std::string_view text);

// 1 to 1024 bytes of valid UTF-8 without a character below U+0020 or from U+007F to U+009F.
bool is_clean_name(std::string_view text);

}  // namespace managed_v3::controller
