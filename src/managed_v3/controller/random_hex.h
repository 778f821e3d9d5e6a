#pragma once
// Random hexadecimal texts for controller secrets and identifiers. The bytes come from a source
// behind this small interface: the system's preferred generator in the service, fakes in tests.

#include <cstdint>
#include <span>
#include <string>

#include "common/io_error.h"

namespace managed_v3::controller {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills every byte; false when the generator failed.
  virtual bool fill(std::span<std::uint8_t> bytes) = 0;
};

inline constexpr std::size_t kRandomBytes = 32;

// 32 random bytes as 64 lowercase hexadecimal digits, high half first; "controller_failed" when
// the source fails.
common::IoResult<std::string> random_hex(RandomSource& source);

}  // namespace managed_v3::controller
