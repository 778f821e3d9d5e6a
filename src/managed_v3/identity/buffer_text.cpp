/*
 * Reads a NUL-terminated UTF-16 text at an address inside a byte buffer, one 16-bit unit at a
 * time, after checking the address is within the buffer at an even offset.
 */
#include "managed_v3/identity/buffer_text.h"

#include <cstring>

#include "common/utf16.h"

namespace managed_v3::identity {

common::Result<std::u16string, BufferTextFailure> text_in_buffer(std::span<const std::byte> buffer,
                                                                 std::uintptr_t buffer_address,
                                                                 std::uintptr_t text_address) {
  // The subtraction runs only after the lower bound holds, so it cannot wrap.
  if (text_address < buffer_address || text_address - buffer_address >= buffer.size()) {
    return common::fail(BufferTextFailure::outside);
  }
  const std::size_t offset = text_address - buffer_address;
  if (offset % 2 != 0) return common::fail(BufferTextFailure::misaligned);
  std::u16string text;
  // at + 2 <= size keeps a trailing odd byte from ever being read as half a unit.
  for (std::size_t at = offset; at + 2 <= buffer.size(); at += 2) {
    char16_t unit = 0;
    // memcpy reads the unit whatever the buffer's alignment.
    std::memcpy(&unit, buffer.data() + at, sizeof unit);
    if (unit == 0) {
      if (!common::is_valid_utf16(text)) return common::fail(BufferTextFailure::invalid);
      return text;
    }
    text.push_back(unit);
  }
  return common::fail(BufferTextFailure::unterminated);
}

}  // namespace managed_v3::identity
