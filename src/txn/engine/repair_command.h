#pragma once
// The command "--repair": puts the installed service back into its desired configuration (created
// when missing) and proves that it runs, without touching any file. It runs from the installed
// copy in the root's "resources" folder, keeps no journal and writes no marks, and refuses to act
// while any stage folder beside the root may hold an unfinished transaction, whose recovery a
// repair would defeat.

#include "txn/model/diagnostics_record.h"
#include "txn/sys/file_system.h"
#include "txn/sys/system.h"

namespace txn::engine {

// The run's record: repaired (0), recovery_required (14) or refused (11); it is left as
// "engine-none-repair.json" in the diagnostics folder beside the root.
model::DiagnosticsRecord run_repair(sys::System& system, const sys::Path& root);

// Whether a name beside the root may be a stage folder: valid Unicode text whose first 16 bytes
// are ".Zelvor-upgrade-" with ASCII letters folded to lower case on both sides. Nothing else of
// the name is checked.
bool looks_like_stage(std::u16string_view name);

}  // namespace txn::engine
