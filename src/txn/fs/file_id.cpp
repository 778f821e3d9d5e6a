/*
 * Converts a 128-bit file id between its two 64-bit halves, its 16 stored bytes and 32 hex digits,
 * always most significant first.
 */
#include "txn/fs/file_id.h"

namespace txn::fs {

FileId FileId::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  FileId id;
  for (std::size_t i = 0; i < 8; ++i) {
    // Bytes 00 01 02 03 04 05 06 07 shift in as high = 0x0001020304050607.
    id.high = (id.high << 8) | bytes[i];
    id.low = (id.low << 8) | bytes[i + 8];
  }
  return id;
}

std::array<std::uint8_t, 16> FileId::bytes() const {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    out[i + 8] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  return out;
}

std::string to_hex(const FileId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    // Digit i takes the i-th nibble from the top, so a high half beginning 0xAB gives text
    // beginning "ab".
    out[i] = kDigits[(id.high >> (60 - 4 * i)) & 0xF];
    out[i + 16] = kDigits[(id.low >> (60 - 4 * i)) & 0xF];
  }
  return out;
}

}  // namespace txn::fs
