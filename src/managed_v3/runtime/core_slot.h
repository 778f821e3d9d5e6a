#pragma once
// The core slot: the running core and the committed specification. It is reached only through the
// runtime operation lock, which its users hold across waits.

#include <memory>
#include <optional>

#include "managed_v3/protocol/spec.h"

namespace managed_v3::runtime {

// The record of one started core, supplied by the launch code. Releasing it ends the core and
// releases its generation folder.
class RunningCore {
 public:
  virtual ~RunningCore() = default;
};

struct CoreSlot {
  std::unique_ptr<RunningCore> running;
  // The specification whose core is, or last was, committed.
  std::optional<ManagedRuntimeSpec> committed;
};

}  // namespace managed_v3::runtime
