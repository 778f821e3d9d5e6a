/*
 * Maps stage and reason enums to their texts by table lookup. Each table lists the names in the
 * enum's declaration order, so an enum's number is its index.
 */
#include "txn/model/fault.h"

#include <array>

namespace txn::model {

namespace {

constexpr std::array<std::string_view, 18> kStages = {
    "scan",
    "plan",
    "fence",
    "quiesce",
    "place",
    "configure",
    "verify",
    "commit",
    "finalize",
    "rollback",
    "remove_plan",
    "remove_service",
    "remove_runtime",
    "remove_maintenance",
    "remove_tree",
    "remove_registry",
    "remove_finalize",
    "repair",
};

constexpr std::array<std::string_view, 26> kReasons = {
    "invalid_arguments",
    "invalid_fault",
    "unsafe_object",
    "root_mismatch",
    "stage_invalid",
    "volume_unsupported",
    "kind_mismatch",
    "pending_reboot_ops",
    "foreign_unfinished_journal",
    "journal_write_failed",
    "journal_corrupt",
    "journal_unsupported",
    "foreign_identity",
    "sharing_violation",
    "timeout",
    "scm_error",
    "service_stop_timeout",
    "core_retire_failed",
    "endpoint_present",
    "process_under_root",
    "verify_failed",
    "volume_flush_failed",
    "registry_failed",
    "schedule_failed",
    "maintenance_failed",
    "mutex_failed",
};

}  // namespace

std::string_view stage_text(InstallStage stage) {
  // Example: InstallStage::verify is number 6 and reads "verify". A new stage needs its text at
  // the same position in this table.
  return kStages[static_cast<std::size_t>(stage)];
}

std::string_view reason_text(FailureReason reason) {
  // FailureReason::mutex_failed is number 25, the last of the 26 entries.
  return kReasons[static_cast<std::size_t>(reason)];
}

}  // namespace txn::model
