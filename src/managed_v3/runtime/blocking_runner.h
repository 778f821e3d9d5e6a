#pragma once
// The runtime's hook on the pool for blocking work of the service's run time.

#include <functional>
#include <utility>

#include "common/async/runtime.h"
#include "managed_v3/runtime/core_platform.h"

namespace managed_v3::runtime {

// The run time must outlive the runtime that uses the hook.
inline BlockingRunner blocking_runner(common::async::Runtime& run_time) {
  return [&run_time](std::function<void()> work) { return run_time.run_blocking(std::move(work)); };
}

}  // namespace managed_v3::runtime
