#pragma once
// The sweep of older stage folders before an apply or a removal. Every folder beside the root
// named like a stage folder (other than the run's own) must be a real folder owned by LocalSystem
// or Administrators, be the folder at its path, and hold a finished journal (or none); the first
// one that is not stops the run, and nothing is retired or deleted then. Only when all passed are
// they retired and deleted, each through handles proven to be the folder that was checked, which
// stays open meanwhile so that no other process can rename or delete it.

#include "common/result.h"
#include "txn/engine/run_context.h"
#include "txn/sys/system.h"

namespace txn::engine {

// Success, or the name of the stage folder that stops the run (empty when the root's parent
// cannot be listed).
common::Result<void, sys::Path> sweep_old_stages(sys::System& system, const RunContext& context);

}  // namespace txn::engine
