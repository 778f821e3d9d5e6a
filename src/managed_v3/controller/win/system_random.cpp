/*
 * Fills bytes from the system-preferred generator through BCryptGenRandom, and the parameterless
 * random_hex hands such a source to the generic random_hex overload.
 */
#include "managed_v3/controller/win/system_random.h"

#include <windows.h>

#include <bcrypt.h>

#include <limits>

namespace managed_v3::controller {

bool SystemRandom::fill(std::span<std::uint8_t> bytes) {
  // BCryptGenRandom takes the length as a ULONG, so a longer span is refused.
  if (bytes.size() > std::numeric_limits<ULONG>::max()) return false;
  const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return status >= 0;
}

common::IoResult<std::string> random_hex() {
  SystemRandom source;
  return random_hex(source);
}

}  // namespace managed_v3::controller
