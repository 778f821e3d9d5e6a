#pragma once
// The flag of one core generation: true from its launch until the runtime gives the generation up;
// once false it never becomes true again. Shared by the core's controller handle, the runtime and
// an apply ticket's waiter, and read without locks.

#include <atomic>
#include <memory>

namespace managed_v3::runtime {

using GenerationFlag = std::shared_ptr<std::atomic<bool>>;

inline GenerationFlag make_generation_flag() {
  return std::make_shared<std::atomic<bool>>(true);
}

inline void clear_generation_flag(const GenerationFlag& flag) {
  if (flag) flag->store(false);
}

}  // namespace managed_v3::runtime
