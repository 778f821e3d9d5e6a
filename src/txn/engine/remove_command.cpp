/*
 * Runs the removal command from a stage folder. It opens the run context from the root and the
 * executable's folder, then refuses early when the stage is misplaced, untrusted or holds another
 * unfinished journal. plan_and_delete_service then writes the remove journal with its "planned"
 * mark, stops and deletes the service, and saves the deletion mark, after which remove_stages
 * works from that journal. Any stop is turned into an outcome from the fault's reason, the
 * journal's marks and whether the deletion had already happened. Only a stop before the deletion
 * is abandoned, which puts the service back.
 */
#include "txn/engine/remove_command.h"

#include <algorithm>
#include <optional>

#include "txn/engine/anchor.h"
#include "txn/engine/crash_point.h"
#include "txn/engine/engine_location.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/finish_run.h"
#include "txn/engine/install_location.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/remove_stages.h"
#include "txn/engine/service_steps.h"
#include "txn/engine/stage_sweep.h"
#include "txn/fs/path_components.h"
#include "txn/fs/trusted_owner.h"
#include "txn/registry/entries.h"
#include "txn/registry/registry.h"
#include "txn/scm/service_delete.h"
#include "txn/scm/service_run.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

namespace {

using model::InstallOutcome;
using model::MarkKind;

// Longest wait for a running service to stop. A timeout still falls before the deletion, so the
// removal is abandoned rather than left incomplete.
constexpr auto kStopWait = std::chrono::seconds(30);

// Used while there is no usable run context yet: the record carries kNoTxid and is returned
// directly, without going through finish_run.
model::DiagnosticsRecord refused_before_context(const common::IoError& error) {
  auto record = model::DiagnosticsRecord::start(model::Command::remove, model::kNoTxid,
                                                InstallOutcome::refused);
  record.primary = fault_of(error, InstallStage::scan, FailureReason::stage_invalid);
  return record;
}

// Either mark means the deletion request went through, so a later failure can no longer be
// abandoned and leaves the removal remove_incomplete.
bool holds_deletion_mark(const model::Journal& journal) {
  return std::ranges::any_of(journal.marks, [](const model::JournalMark& mark) {
    return mark.kind == MarkKind::service_deleted || mark.kind == MarkKind::service_delete_pending;
  });
}

// A removal that got no further than stopping the service: the service goes back as it was and
// the journal is closed with "aborted".
void abandon(sys::System& system, RunContext& context, model::DiagnosticsRecord& record) {
  // The "aborted" mark is written only after the put-back succeeded. Otherwise the journal stays
  // open and the outcome is recovery_pending, so "--recover" can try again.
  if (auto restored = put_service_back(system, *context.journal); !restored) {
    record_fault(record, put_back_fault(restored.error(), InstallStage::remove_service));
    record.outcome = InstallOutcome::recovery_pending;
    return;
  }
  if (auto closed = append_mark_and_save(system.files, context, MarkKind::aborted); !closed) {
    record_fault(record, fault_of(closed.error(), InstallStage::remove_service,
                                  FailureReason::journal_write_failed));
    record.outcome = InstallOutcome::recovery_pending;
    return;
  }
  // Refused (11) here means the removal was fully undone: the service is back and the journal is
  // closed.
  record.outcome = InstallOutcome::refused;
}

// The fault that stopped a run, and whether it came after the service's deletion.
struct Stopped {
  EngineFault fault;
  // False for every stop before the deletion mark's write. True for a failed write of that mark
  // and for any fault from remove_stages.
  bool after_deletion = false;
};

// Returns nullopt once the service is deleted and its mark is saved, otherwise the stop. Faults
// before the "planned" mark leave context.journal empty, and the caller reports them as refused.
std::optional<Stopped> plan_and_delete_service(sys::System& system, RunContext& context,
                                               bool purge_session_vault) {
  // Builds a stop with after_deletion left false.
  const auto stop = [](EngineFault fault) { return Stopped{std::move(fault)}; };
  if (auto swept = sweep_old_stages(system, context); !swept) {
    return stop(unfinished_stage_fault(swept.error()));
  }
  if (auto trusted = fs::check_trusted_directory_owner(system.files, context.root); !trusted) {
    return stop(fault_of(trusted.error(), InstallStage::remove_plan, FailureReason::unsafe_object));
  }
  // The value is itself optional: empty when the service is not installed, which leaves scm_before
  // empty.
  auto installed = query_service_stable(system);
  if (!installed) {
    return stop(fault_of(installed.error(), InstallStage::remove_plan, FailureReason::scm_error));
  }
  auto location = registry::read_install_location(registry::machine_registry(system.registry));
  if (!location) {
    return stop(
        fault_of(location.error(), InstallStage::remove_plan, FailureReason::registry_failed));
  }
  std::optional<model::ScmConfig> scm_before;
  if (*installed) scm_before = (*installed)->config;
  // The root is checked against both the service's configuration, when there is one, and the
  // install location read from the machine registry.
  if (!matches_install_location(context.root, scm_before, *location)) {
    return stop(fault(InstallStage::remove_plan, FailureReason::root_mismatch,
                      "not the registered install"));
  }
  // The parent is needed to anchor the root; a root without one is refused as unsafe.
  const auto parent = fs::parent_path(context.root);
  if (!parent) {
    return stop(fault(InstallStage::remove_plan, FailureReason::unsafe_object, "no parent"));
  }
  // The anchors pin the root's and the stage's identity in the journal. remove_stages later
  // refuses a root whose file id differs from journal.root.file_id.
  auto root_anchor = anchor_of(system.files, context.root, true, *parent);
  if (!root_anchor) {
    return stop(
        fault_of(root_anchor.error(), InstallStage::remove_plan, FailureReason::unsafe_object));
  }
  auto stage_anchor = anchor_of(system.files, context.stage, true, context.stage);
  if (!stage_anchor) {
    return stop(
        fault_of(stage_anchor.error(), InstallStage::remove_plan, FailureReason::unsafe_object));
  }

  model::Journal journal;
  journal.kind = model::JournalKind::remove;
  journal.txid = context.txid;
  journal.root = std::move(*root_anchor);
  journal.stage = std::move(*stage_anchor);
  journal.scm_before = scm_before;
  // False when the service is not installed as well as when it is installed but not running.
  journal.service_running_before =
      *installed && (*installed)->state == scm::ServiceRunState::running;
  journal.options.purge_session_vault = purge_session_vault;
  context.journal = std::move(journal);
  // "planned" is the journal's first write, so a failure here means nothing of the removal is on
  // disk.
  if (auto planned = append_mark_and_save(system.files, context, MarkKind::planned); !planned) {
    // Nothing reached the disk: the removal never began, and there is nothing to put back.
    context.journal.reset();
    return stop(
        fault_of(planned.error(), InstallStage::remove_plan, FailureReason::journal_write_failed));
  }

  // A stop is attempted only when a service was found; delete_service is called either way.
  if (scm_before) {
    if (auto stopped = scm::stop_and_wait(system.services, system.clock, kStopWait); !stopped) {
      return stop(fault_of(stopped.error(), InstallStage::remove_service,
                           FailureReason::service_stop_timeout));
    }
    crash_point("remove:service_stopped");
  }
  auto deleted = scm::delete_service(system.services);
  if (!deleted) {
    return stop(fault_of(deleted.error(), InstallStage::remove_service, FailureReason::scm_error));
  }
  crash_point("remove:service_delete_requested");
  // A deletion the manager reports as pending is recorded as such. remove_stages later reads that
  // mark to decide whether the outcome waits for a restart.
  const MarkKind deletion = *deleted == scm::Deletion::pending ? MarkKind::service_delete_pending
                                                               : MarkKind::service_deleted;
  // The service is already deleted when this write fails, so the stop is flagged after_deletion
  // and cannot lead to abandon.
  if (auto marked = append_mark_and_save(system.files, context, deletion); !marked) {
    return Stopped{
        fault_of(marked.error(), InstallStage::remove_service, FailureReason::journal_write_failed),
        true};
  }
  return std::nullopt;
}

}  // namespace

model::DiagnosticsRecord run_remove(sys::System& system, const sys::Path& root,
                                    const sys::Path& exe_dir, bool purge_session_vault) {
  auto opened = open_context(system.files, root, exe_dir);
  if (!opened) return refused_before_context(opened.error());
  RunContext context = std::move(*opened);
  if (auto located = check_engine_location(system.program, context.stage); !located) {
    return refused_before_context(located.error());
  }
  auto record = model::DiagnosticsRecord::start(model::Command::remove, context.txid,
                                                InstallOutcome::refused);

  // A stage beside another folder, or one not owned as the installer's own: nothing here is
  // trusted enough to clean up or to leave a record in.
  if (!fs::optional_components_equal(fs::parent_path(context.root),
                                     fs::parent_path(context.stage))) {
    record_fault(record,
                 fault(InstallStage::scan, FailureReason::stage_invalid, "stage elsewhere"));
    return finish_run(system, std::move(record), context, std::nullopt, false);
  }
  if (auto trusted = fs::check_trusted_directory_owner(system.files, context.stage); !trusted) {
    record_fault(record,
                 fault_of(trusted.error(), InstallStage::scan, FailureReason::stage_invalid));
    return finish_run(system, std::move(record), context, std::nullopt, false);
  }

  // A stage whose own journal is unfinished holds the only record of an interrupted run (and
  // "rollback" the only copies of what an apply replaced): a removal's journal must not take its
  // place, so it is left for "--recover", untouched and not cleaned up.
  if (journal_unfinished(system.files, context.stage)) {
    record_fault(record,
                 unfinished_stage_fault(fs::file_name(context.stage).value_or(sys::Path{})));
    record.outcome = InstallOutcome::recovery_pending;
    return finish_run(system, std::move(record), context, context.diagnostics_dir, false);
  }

  // Any fault from remove_stages comes after the deletion. On success remove_stages has set the
  // outcome itself.
  std::optional<Stopped> stopped = plan_and_delete_service(system, context, purge_session_vault);
  if (!stopped) {
    if (auto failed = remove_stages(system, context, record)) {
      stopped = Stopped{std::move(*failed), true};
    }
  }
  // Example: a stop timeout after "planned" has no deletion mark and after_deletion false, so
  // abandon runs. A failed "planned" write reset the journal, so the outcome is refused. A failed
  // deletion-mark write is after_deletion, so the outcome is remove_incomplete.
  if (stopped) {
    record_fault(record, stopped->fault);
    // This reason comes first, whatever the journal holds, so another run's unfinished stage is
    // left as recovery_pending.
    if (stopped->fault.reason == FailureReason::foreign_unfinished_journal) {
      record.outcome = InstallOutcome::recovery_pending;
    } else if (!context.journal || context.journal->marks.empty()) {
      record.outcome = InstallOutcome::refused;
    } else if (stopped->after_deletion || holds_deletion_mark(*context.journal)) {
      record.outcome = InstallOutcome::remove_incomplete;
    } else {
      abandon(system, context, record);
    }
  }
  // Unlike the early refusals, this call passes true as its last argument.
  return finish_run(system, std::move(record), context, context.diagnostics_dir, true);
}

}  // namespace txn::engine
