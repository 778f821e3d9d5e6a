/*
 * Fills 32 bytes from the given source and writes each as two lowercase hex digits, high half
 * first, so 0xA7 becomes "a7"; a failed fill gives "controller_failed" and no text.
 */
#include "managed_v3/controller/random_hex.h"

#include <array>

#include "managed_v3/controller/errors.h"

namespace managed_v3::controller {

common::IoResult<std::string> random_hex(RandomSource& source) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, kRandomBytes> bytes{};
  if (!source.fill(bytes)) return common::fail(controller_failed());
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

}  // namespace managed_v3::controller
