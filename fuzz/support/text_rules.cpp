/*
 * Rejects empty, overlong or invalid UTF-8 text first, then scans bytes for C0 controls and DEL,
 * and for C1 controls, which UTF-8 writes as 0xC2 followed by 0x80 to 0x9F.
 */
#include "support/text_rules.h"

#include "tests/yaml_subset/yaml_subset_reader.h"

namespace fuzz {

bool is_clean_text(std::string_view text) {
  if (text.empty() || text.size() > 1024 || !yaml_subset::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

}  // namespace fuzz
