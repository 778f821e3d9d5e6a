#pragma once
// The state a request expects and every reply reports.

#include <cstdint>
#include <string>

namespace managed_v3 {

struct StateToken {
  std::string service_instance;
  std::uint64_t generation = 0;
  std::uint64_t intent_epoch = 0;
  bool operator==(const StateToken&) const = default;
};

// What renew and stop expect: no generation.
struct StopToken {
  std::string service_instance;
  std::uint64_t intent_epoch = 0;
  bool operator==(const StopToken&) const = default;
};

}  // namespace managed_v3
