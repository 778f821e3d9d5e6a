/*
 * Drives an install from placed files to a committed install. It applies the service's desired
 * configuration, marks the journal configured, starts and verifies the service from the root,
 * flushes the root's volume, marks the journal committed, and finalizes. Each step runs only after
 * the one before succeeded. The first failure returns a fault naming its stage and reason, and no
 * later step runs.
 */
#include "txn/engine/configure_commit.h"

#include "common/utf16.h"
#include "txn/engine/crash_point.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/finalize.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/service_steps.h"
#include "txn/fs/path_components.h"
#include "txn/fs/volume.h"
#include "txn/model/scm_config.h"
#include "txn/scm/service_config.h"

namespace txn::engine {

sys::Path service_executable(const sys::Path& root) {
  return fs::join_path(fs::join_path(root, u"resources"), u"zelvor-service.exe");
}

common::Result<model::InstallOutcome, model::EngineFault> configure_verify_commit(
    sys::System& system, RunContext& context) {
  // Every step failure keeps the error's Windows code through fault_of; only the stage and the
  // reason differ from step to step.
  const auto failed = [](const common::IoError& error, InstallStage phase, FailureReason reason) {
    return common::fail(fault_of(error, phase, reason));
  };
  // The desired configuration is built from UTF-8 text, so a root that is not valid UTF-16 stops
  // the run before the service is touched.
  auto root = common::utf16_to_utf8(context.root);
  if (!root) {
    return common::fail(
        fault(InstallStage::configure, FailureReason::unsafe_object, "invalid root"));
  }
  if (auto applied = scm::apply_config(system.services, model::desired_scm_config(*root));
      !applied) {
    return failed(applied.error(), InstallStage::configure, FailureReason::scm_error);
  }
  crash_point("configure:service_configured");
  if (auto marked = append_mark_and_save(system.files, context, model::MarkKind::configured);
      !marked) {
    return failed(marked.error(), InstallStage::configure, FailureReason::journal_write_failed);
  }
  if (auto verified = start_and_verify_service(system, service_executable(context.root));
      !verified) {
    return failed(verified.error(), InstallStage::verify, FailureReason::verify_failed);
  }
  crash_point("verify:service_verified");
  // The flush comes before the committed mark, so that mark is written only once the placed files
  // and renames have been flushed.
  if (auto flushed = fs::flush_volume(system.files, context.root); !flushed) {
    return failed(flushed.error(), InstallStage::commit, FailureReason::volume_flush_failed);
  }
  if (auto marked = append_mark_and_save(system.files, context, model::MarkKind::committed);
      !marked) {
    return failed(marked.error(), InstallStage::commit, FailureReason::journal_write_failed);
  }
  return finalize(system, context);
}

}  // namespace txn::engine
