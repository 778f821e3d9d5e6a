#pragma once
// The last step of apply, recover and remove: when asked, the stage's working folders
// ("payload", "rollback", "trash", "journal") are retired and deleted once the transaction is
// finished or never began, then the run's record is written. The stage folder itself, its
// "diag.txt" and the running executable stay for a later sweep. Nothing here fails the run: an
// incomplete cleanup leaves folders behind.

#include <optional>

#include "txn/engine/run_context.h"
#include "txn/model/diagnostics_record.h"
#include "txn/sys/system.h"

namespace txn::engine {

// Whether the stage's working folders may go: its journal file is finished, or there is none and
// the run holds no journal with marks. An unreadable or corrupt file keeps them.
bool stage_cleanup_allowed(sys::FileSystem& fs, const RunContext& context);

// Cleans up when `cleanup` and allowed, writes the record when a diagnostics folder is given, and
// returns the record.
model::DiagnosticsRecord finish_run(sys::System& system, model::DiagnosticsRecord record,
                                    const RunContext& context,
                                    const std::optional<sys::Path>& diagnostics_dir, bool cleanup);

}  // namespace txn::engine
