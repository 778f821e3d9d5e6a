#pragma once
// Rolling an apply back from any state it reached before its commit: stale backup links dropped,
// the service disabled and stopped (a start or stop it is in the middle of is waited for first,
// up to 30 seconds; a running service is proven whole before its stop, a stopped one by its
// configuration alone, and one that fails its proof is left for an administrator, nothing undone
// around it), the core processes ended, the operations undone newest first
// (the uninstaller last of all, once the previous service is back), the service-owned folders
// created since planning moved into the stage's "trash", the previous service configuration and
// run state restored, and a root the transaction created removed once it is empty and still the
// folder it created. Every step decides from the entries and the service as they are now, so a
// rollback cut anywhere is run again from the start ("--recover" does that) and finishes the work.
//
// Crash points: "rollback:backup_link_dropped" (after each stale link), "rollback:op_undone"
// (after each undone operation), "rollback:before_service_restore" (operations undone and
// service-owned folders trashed, the previous service not yet back), "rollback:service_restored"
// (before the uninstaller is undone) and "rollback:root_removed" (before the mark rolled_back).

#include <chrono>

#include "common/result.h"
#include "txn/engine/run_context.h"
#include "txn/model/fault.h"
#include "txn/sys/system.h"

namespace txn::engine {

// One budget shared by the two reverse passes of one rollback.
inline constexpr std::chrono::seconds kRollbackBudget{30};

// Marks rolling_back, undoes the transaction and marks rolled_back. On a fault the journal keeps
// rolling_back as its last mark.
common::Result<void, model::EngineFault> roll_back(sys::System& system, RunContext& context);

}  // namespace txn::engine
