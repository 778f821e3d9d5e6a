#include "txn/engine/repair_command.h"

#include <string>

#include "common/utf16.h"
#include "txn/engine/canonical_root.h"
#include "txn/engine/diagnostics.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/path_compare.h"
#include "txn/engine/run_context.h"
#include "txn/engine/service_steps.h"
#include "txn/fs/path_components.h"
#include "txn/fs/trusted_owner.h"
#include "txn/model/scm_config.h"
#include "txn/scm/service_config.h"

namespace txn::engine {

namespace {

using model::InstallOutcome;

// No stage folder beside the root may hold an unfinished transaction: every entry named like one
// must be a trusted folder with a finished journal or none. Doubt (a parent that cannot be
// listed, an unreadable entry) counts as unfinished.
bool no_unfinished_stage(sys::FileSystem& fs, const sys::Path& root) {
  const auto parent = fs::parent_path(root);
  if (!parent || parent->empty()) return false;
  auto items = fs.list_directory(*parent);
  if (!items) return false;
  for (const sys::ListItem& item : *items) {
    if (!item) return false;
    if (!looks_like_stage(*item)) continue;
    const sys::Path path = fs::join_path(*parent, *item);
    if (!fs::check_trusted_directory_owner(fs, path) || journal_unfinished(fs, path)) {
      return false;
    }
  }
  return true;
}

// Steps 3 to 6 of a repair: its fault, or none when the service runs as desired.
std::optional<EngineFault> repair_service(sys::System& system, const sys::Path& root) {
  if (auto trusted = fs::check_trusted_directory_owner(system.files, root); !trusted) {
    return fault_of(trusted.error(), InstallStage::repair, FailureReason::unsafe_object);
  }
  auto text = common::utf16_to_utf8(root);
  if (!text) return fault(InstallStage::repair, FailureReason::unsafe_object, "root not text");
  if (auto applied = scm::apply_config(system.services, model::desired_scm_config(*text));
      !applied) {
    return fault_of(applied.error(), InstallStage::repair, FailureReason::scm_error);
  }
  const sys::Path service_exe =
      fs::join_path(fs::join_path(root, u"resources"), u"zelvor-service.exe");
  if (auto verified = start_and_verify_service(system, service_exe); !verified) {
    return fault_of(verified.error(), InstallStage::repair, FailureReason::verify_failed);
  }
  return std::nullopt;
}

}  // namespace

bool looks_like_stage(std::u16string_view name) {
  auto text = common::utf16_to_utf8(name);
  return text && text->size() >= kStagePrefix.size() &&
         equal_ascii_folded(std::string_view(*text).substr(0, kStagePrefix.size()), kStagePrefix);
}

model::DiagnosticsRecord run_repair(sys::System& system, const sys::Path& root) {
  auto made_absolute = make_absolute(system.files, root);
  // The service's image path is built from it: one form, as every command works with.
  const sys::Path absolute = made_absolute ? canonical_root(system.files, *made_absolute) : root;
  auto record = model::DiagnosticsRecord::start(model::Command::repair, model::kNoTxid,
                                                InstallOutcome::refused);
  if (!no_unfinished_stage(system.files, absolute)) {
    record.outcome = InstallOutcome::recovery_required;
  } else if (auto failed = repair_service(system, absolute)) {
    record_fault(record, *failed);
  } else {
    record.outcome = InstallOutcome::repaired;
  }

  if (auto again = make_absolute(system.files, root)) {
    if (const auto parent = fs::parent_path(*again)) {
      write_diagnostics(system.files, std::nullopt, fs::join_path(*parent, kDiagnosticsFolderName),
                        record);
    }
  }
  return record;
}

}  // namespace txn::engine
