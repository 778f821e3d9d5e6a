#pragma once
// The command "--apply": installs or updates the install root from the stage folder's payload as
// one journaled transaction. It checks where it runs from, refuses a stage whose own journal is
// unfinished, sweeps older stage folders, reads the installed service and the registered install
// location, proves an installed service to be the install's own, plans (writing the journal),
// fences and quiesces the old install, places the payload, and configures, verifies, commits and
// finalizes. The first fault decides the outcome: nothing to undo before the journal has a mark,
// no rollback once the commit mark is written (committed_finalize_pending, "--recover"
// finishes), a rollback otherwise.

#include <cstdint>

#include "txn/model/diagnostics_record.h"
#include "txn/sys/file_system.h"
#include "txn/sys/system.h"

namespace txn::engine {

// root and exe_dir as the entry made them absolute. Never fails: the record carries the outcome,
// and has been written (with the stage's "diag.txt") unless the run could not even place itself.
model::DiagnosticsRecord run_apply(sys::System& system, const sys::Path& root,
                                   const sys::Path& exe_dir);

// The same with another limit for the journal that planning may write than every reader's, for
// tests that show a plan refused for the size of its journal.
model::DiagnosticsRecord run_apply_with_journal_limit(sys::System& system, const sys::Path& root,
                                                      const sys::Path& exe_dir,
                                                      std::uint64_t journal_limit);

}  // namespace txn::engine
