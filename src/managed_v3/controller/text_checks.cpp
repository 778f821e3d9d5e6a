/*
 * Checks texts that the core reports. is_uuid_text tests the fixed 8-4-4-4-12 layout byte by byte.
 * is_clean_name tests length, UTF-8 validity and control characters.
 */
#include "managed_v3/controller/text_checks.h"

#include <cstdint>

#include "common/utf16.h"

namespace managed_v3::controller {

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_clean_name(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  if (!common::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    // In valid UTF-8 every byte of a multi-byte sequence is 0x80 or above, so a byte below 0x20,
    // or 0x7F, is always the character itself.
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<std::uint8_t>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace managed_v3::controller
