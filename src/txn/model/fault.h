#pragma once
// How an engine stage fails: the stage (written as the fault's "phase"), the reason, the Windows
// error code when the underlying error carried one, and for some steps the relative path of the
// entry the step worked on. A fault carries no message text. The numbers of the stages and
// reasons are fixed (early refusals pass the reason by number: 0 a bad command line, 4 a bad
// location, 25 the transaction mutex).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace txn::model {

enum class InstallStage : std::uint8_t {
  scan,
  plan,
  fence,
  quiesce,
  place,
  configure,
  verify,
  commit,
  finalize,
  rollback,
  remove_plan,
  remove_service,
  remove_runtime,
  remove_maintenance,
  remove_tree,
  remove_registry,
  remove_finalize,
  repair,
};

enum class FailureReason : std::uint8_t {
  invalid_arguments,
  invalid_fault,
  unsafe_object,
  root_mismatch,
  stage_invalid,
  volume_unsupported,
  kind_mismatch,
  pending_reboot_ops,
  foreign_unfinished_journal,
  journal_write_failed,
  journal_corrupt,
  journal_unsupported,
  foreign_identity,
  sharing_violation,
  timeout,
  scm_error,
  service_stop_timeout,
  core_retire_failed,
  endpoint_present,
  process_under_root,
  verify_failed,
  volume_flush_failed,
  registry_failed,
  schedule_failed,
  maintenance_failed,
  mutex_failed,
};

std::string_view stage_text(InstallStage stage);
std::string_view reason_text(FailureReason reason);

struct EngineFault {
  InstallStage phase = InstallStage::scan;
  FailureReason reason = FailureReason::invalid_fault;
  std::optional<std::uint32_t> win32;
  std::optional<std::string> rel;

  bool operator==(const EngineFault&) const = default;
};

}  // namespace txn::model
