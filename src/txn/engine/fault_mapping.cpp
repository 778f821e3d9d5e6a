/*
 * Builds the engine faults that need more than a stage and a reason, and stores faults in the
 * run's record, which keeps at most two.
 */
#include "txn/engine/fault_mapping.h"

#include "common/utf16.h"
#include "managed_v3/identity/rejection.h"
#include "txn/model/relative_path.h"

namespace txn::engine {

// A primary that is already set sends the fault to recovery_error; when both are set, the fault is
// dropped.
void record_fault(model::DiagnosticsRecord& record, EngineFault fault) {
  if (!record.primary) {
    record.primary = std::move(fault);
  } else if (!record.recovery_error) {
    record.recovery_error = std::move(fault);
  }
}

EngineFault put_back_fault(const common::IoError& error, InstallStage phase) {
  return fault_of(error, phase,
                  managed_v3::identity::is_identity_rejected(error)
                      ? FailureReason::service_stop_timeout
                      : FailureReason::scm_error);
}

EngineFault unfinished_stage_fault(std::u16string_view folder_name) {
  std::optional<std::string> rel;
  // A folder name that is not valid UTF-16 or not a valid relative path leaves the fault without a
  // path.
  if (auto text = common::utf16_to_utf8(folder_name)) rel = model::parse_relative_path(*text);
  return EngineFault{InstallStage::scan, FailureReason::foreign_unfinished_journal, std::nullopt,
                     std::move(rel)};
}

std::optional<std::string> refused_name_folder(std::string_view unsafe_in) {
  return model::parse_relative_path(unsafe_in);
}

}  // namespace txn::engine
