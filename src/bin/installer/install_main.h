#pragma once
// The installer's entry: one command per process. It reads the command line, makes the root
// absolute, takes the transaction mutex without waiting, checks that the running executable sits
// where the command must run from (the root's "resources" folder for a repair, a stage folder
// beside the root for the others), runs the command and ends with the exit code of the record
// the command returns. Every refusal before the command goes through fatal_exit, which tries to
// leave an engine record and ends with the refusal's code (11, or 12 when another installer
// holds the mutex). The transaction mutex stays held until the entry returns, that is, until the
// process ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "txn/model/diagnostics_record.h"
#include "txn/model/fault.h"
#include "txn/sys/file_system.h"
#include "txn/sys/system.h"

namespace install {

using txn::model::DiagnosticsRecord;
using txn::sys::Path;

// The four command functions; each returns the finished record of its run.
struct Commands {
  std::function<DiagnosticsRecord(txn::sys::System&, const Path& root, const Path& exe_dir)> apply;
  std::function<DiagnosticsRecord(txn::sys::System&, const Path& root, const Path& exe_dir)>
      recover;
  std::function<DiagnosticsRecord(txn::sys::System&, const Path& root, const Path& exe_dir,
                                  bool purge_session_vault)>
      remove;
  std::function<DiagnosticsRecord(txn::sys::System&, const Path& root)> repair;
};

// The commands this build carries.
Commands installed_commands();

// The whole run over `arguments` (those after the program name); returns the process exit code.
int main(txn::sys::System& system, std::span<const Path> arguments, const Commands& commands);

// Leaves the early refusal's record (phase scan, the reason, no Windows code, txid "none",
// outcome busy for 12 and refused otherwise) in the diagnostics folder beside the root's parent,
// or, without a root, two levels above the executable; returns `exit_code` for the process to end
// with.
[[nodiscard]] int fatal_exit(txn::sys::System& system, txn::model::Command command,
                             txn::model::FailureReason reason, const std::optional<Path>& root,
                             std::int32_t exit_code);

// The executable's folder lies beside the root and is a stage folder open_context accepts.
bool check_stage_location(txn::sys::FileSystem& fs, const Path& root, const Path& exe_dir);

}  // namespace install
