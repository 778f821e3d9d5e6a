#pragma once
// Leaving the run's record: "engine-<txid>-<command>.json" in the diagnostics folder
// "Zelvor-Install-Diagnostics" beside the root, written durably, and in the run's stage folder
// (when it has one) "diag.txt", one line with the record's path or "unavailable". The installer
// never creates the diagnostics folder and writes into it only when it is a real folder owned by
// LocalSystem or Administrators. Nothing here changes the run's outcome: every failure just
// leaves no record and "unavailable" behind.

#include <optional>
#include <string_view>

#include "txn/model/diagnostics_record.h"
#include "txn/sys/file_system.h"

namespace txn::engine {

inline constexpr std::u16string_view kDiagnosticsFolderName = u"Zelvor-Install-Diagnostics";
inline constexpr std::u16string_view kDiagPointerName = u"diag.txt";
inline constexpr std::string_view kUnavailable = "unavailable";

// The record's file name: "engine-" txid "-" command ".json".
sys::Path record_file_name(const model::DiagnosticsRecord& record);

// Writes the record (only for a txid of "none" or 32 lowercase hex digits) and the stage's
// pointer file. A writer that may run beside others of the same txid and command (the early
// refusals, before the transaction mutex is taken) passes `temporary_tag`: the record then goes
// through "<record>.<tag>.tmp" instead of the shared "<record>.tmp".
void write_diagnostics(sys::FileSystem& fs, const std::optional<sys::Path>& stage,
                       const sys::Path& diagnostics_dir, const model::DiagnosticsRecord& record,
                       std::u16string_view temporary_tag = {});

}  // namespace txn::engine
