#pragma once
// Plain readings of the text rules that decoders and validation share, for comparison.

#include <string_view>

namespace fuzz {

// 1 to 1024 bytes of UTF-8 without C0 controls, DEL or C1 controls.
bool is_clean_text(std::string_view text);

}  // namespace fuzz
