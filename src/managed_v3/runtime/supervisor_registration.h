#pragma once
// The runtime's record of its current supervisor task (at most one), kept under the supervisor
// lock.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/async/task.h"

namespace managed_v3::runtime {

struct SupervisorRegistration {
  // Set to ask the task to end; never cleared.
  std::shared_ptr<std::atomic<bool>> stop;
  common::async::Task<void> task;
  // The intent epoch the task supervises.
  std::uint64_t intent_epoch = 0;
  // The generation counter when the task started, updated after each successful relaunch.
  std::uint64_t generation = 0;
};

}  // namespace managed_v3::runtime
