#pragma once
// Turning the failures of steps into engine faults and collecting them in the run's record. A
// fault keeps the stage, the reason and the Windows code of the step's error when it has one;
// the error's kind and text are dropped. The members of the map_stage family differ only in what
// they hand on: nothing, or the step's successful value; some keep the relative path of the entry
// the step worked on.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/io_error.h"
#include "txn/model/diagnostics_record.h"
#include "txn/model/fault.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

using model::EngineFault;
using model::FailureReason;
using model::InstallStage;

// A fault in the engine's own words: no Windows code, no relative path. The words serve only the
// reader of the code and are not kept.
inline EngineFault fault(InstallStage phase, FailureReason reason, std::string_view /*text*/) {
  return EngineFault{phase, reason, std::nullopt, std::nullopt};
}

// The fault of a failed step.
inline EngineFault fault_of(const common::IoError& error, InstallStage phase, FailureReason reason,
                            std::optional<std::string> rel = {}) {
  return EngineFault{phase, reason, sys::win32_code(error), std::move(rel)};
}

// Nothing when the step succeeded, else its fault.
template <class T>
std::optional<EngineFault> map_stage_error(const common::IoResult<T>& result, InstallStage phase,
                                           FailureReason reason) {
  if (result.ok()) return std::nullopt;
  return fault_of(result.error(), phase, reason);
}

// The step's value, or its fault (with the relative path when one is given).
template <class T>
common::Result<T, EngineFault> map_stage_result(common::IoResult<T> result, InstallStage phase,
                                                FailureReason reason,
                                                std::optional<std::string> rel = {}) {
  if (!result.ok()) return common::fail(fault_of(result.error(), phase, reason, std::move(rel)));
  return std::move(result).value();
}

// The fault of putting the service back as the journal recorded it: a service left as found
// because it cannot be shown the install's own fails as a refused stop does
// (service_stop_timeout), anything else as the service control manager's (scm_error).
EngineFault put_back_fault(const common::IoError& error, InstallStage phase);

// A stage folder whose unfinished journal stops the run: foreign_unfinished_journal, naming the
// folder when its name may be written as a relative path.
EngineFault unfinished_stage_fault(std::u16string_view folder_name);

// The rel of a fault of a scan of the installed tree: the folder that holds a name the installer
// refuses, as the scan reported it in `unsafe_in` (plan::scan_payload); none for the root itself,
// and none when no such name stopped the scan (`unsafe_in` left empty).
std::optional<std::string> refused_name_folder(std::string_view unsafe_in);

// The first fault handed in becomes the record's primary, the second its recovery error; any
// later one is dropped.
void record_fault(model::DiagnosticsRecord& record, EngineFault fault);

}  // namespace txn::engine
