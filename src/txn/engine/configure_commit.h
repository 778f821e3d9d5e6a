#pragma once
// The apply's road from placed files to a committed install: the service gets its desired
// configuration, is started from the placed files and proven over the managed pipe to answer,
// the root's volume is flushed so that every placed file and rename is on the disk, and the
// commit mark is written. Until that mark a failure is the caller's to roll back; from it on
// nothing rolls back, and finalize follows.
//
// Crash points: "configure:service_configured" (the desired configuration applied, before the
// mark configured) and "verify:service_verified" (the new service answered, before the commit).

#include "common/result.h"
#include "txn/engine/run_context.h"
#include "txn/model/fault.h"
#include "txn/model/outcome.h"
#include "txn/sys/system.h"

namespace txn::engine {

// The root's "resources\zelvor-service.exe".
sys::Path service_executable(const sys::Path& root);

// Configure, mark configured, start and verify, flush, mark committed, then finalize: answers
// committed or committed_finalize_pending, or the fault of a step before the commit mark.
common::Result<model::InstallOutcome, model::EngineFault> configure_verify_commit(
    sys::System& system, RunContext& context);

}  // namespace txn::engine
