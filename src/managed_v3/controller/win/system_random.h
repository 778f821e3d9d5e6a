#pragma once
// The system-preferred random number generator (BCryptGenRandom).

#include "common/io_error.h"
#include "managed_v3/controller/random_hex.h"

namespace managed_v3::controller {

class SystemRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> bytes) override;
};

// 64 lowercase hexadecimal digits from the system's generator, or "controller_failed".
common::IoResult<std::string> random_hex();

}  // namespace managed_v3::controller
