/*
 * Copies each unreserved byte as it is and writes every other byte as "%" plus two uppercase hex
 * digits, so a space becomes "%20" and a byte 0xE9 becomes "%E9".
 */
#include "managed_v3/controller/percent_encode.h"

#include <cstdint>

namespace managed_v3::controller {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // The cast keeps bytes above 0x7F positive, so the shift gives an index from 8 to 15, never
      // a negative one.
      const auto byte = static_cast<std::uint8_t>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace managed_v3::controller
