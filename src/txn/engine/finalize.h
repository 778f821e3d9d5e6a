#pragma once
// What an apply does after its commit mark, work that may be left unfinished without endangering
// the committed install: the install's registry entries, and the folders the new payload no
// longer has, removed where they are empty (deepest first, so that a folder emptied by the
// removal of its last sub-folder goes in the same pass). A failure here does not fail the run:
// it is kept as the run's deferred fault, the run ends committed_finalize_pending and the journal
// stays unfinished, so that "--recover" runs finalize again later. Everything here can run
// again after an interruption.
//
// Crash points: "finalize:registry_written" (entries written, no folder pruned yet) and
// "finalize:folder_pruned" (after each removed folder).

#include "txn/engine/run_context.h"
#include "txn/model/outcome.h"
#include "txn/sys/system.h"

namespace txn::engine {

// Marks finalizing, writes the registry entries for the root and the context's payload size,
// prunes the context's obsolete folders (or, when it has none, the folders found by scanning the
// root and the payload), and marks finalized. Answers committed, or committed_finalize_pending
// with the failure kept in the context's deferred_fault.
model::InstallOutcome finalize(sys::System& system, RunContext& context);

}  // namespace txn::engine
