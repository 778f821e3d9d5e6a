#include "txn/engine/apply.h"

#include <algorithm>
#include <optional>

#include "common/utf16.h"
#include "txn/engine/configure_commit.h"
#include "txn/engine/core_retirement.h"
#include "txn/engine/engine_location.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/finish_run.h"
#include "txn/engine/install_location.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/place.h"
#include "txn/engine/roll_back.h"
#include "txn/engine/run_context.h"
#include "txn/engine/scan_and_plan.h"
#include "txn/engine/service_steps.h"
#include "txn/engine/stage_sweep.h"
#include "txn/fs/path_components.h"
#include "txn/fs/trusted_owner.h"
#include "txn/model/relative_path.h"
#include "txn/plan/scan_map.h"
#include "txn/registry/entries.h"
#include "txn/scm/service_config.h"
#include "txn/scm/service_run.h"
#include "txn/sys/program.h"

namespace txn::engine {

namespace {

using model::Command;
using model::DiagnosticsRecord;
using model::EngineFault;
using model::InstallOutcome;
using model::MarkKind;

// A failed stage: its fault and the outcome it has when there is nothing to undo.
struct StageFault {
  EngineFault fault;
  InstallOutcome outcome = InstallOutcome::refused;
};

using StageResult = common::Result<InstallOutcome, StageFault>;

common::Failure<StageFault> stage_fault(EngineFault fault,
                                        InstallOutcome outcome = InstallOutcome::refused) {
  return common::fail(StageFault{std::move(fault), outcome});
}

// The stage beside the root, a real folder of a trusted owner.
bool stage_is_trusted(sys::FileSystem& fs, const RunContext& context) {
  return fs::optional_components_equal(fs::parent_path(context.stage),
                                       fs::parent_path(context.root)) &&
         fs::check_trusted_directory_owner(fs, context.stage).ok();
}

// A stage folder that stops the run.
StageFault unfinished_stage(const sys::Path& name) {
  return StageFault{unfinished_stage_fault(name), InstallOutcome::recovery_pending};
}

StageResult fence_and_quiesce(sys::System& system, RunContext& context, bool installed) {
  if (installed) {
    if (auto disabled = scm::disable_service(system.services); !disabled) {
      return stage_fault(fault_of(disabled.error(), InstallStage::fence, FailureReason::scm_error));
    }
    if (auto marked = append_mark_and_save(system.files, context, MarkKind::fenced); !marked) {
      return stage_fault(
          fault_of(marked.error(), InstallStage::fence, FailureReason::journal_write_failed));
    }
    if (auto stopped = scm::stop_and_wait(system.services, system.clock, kRunningWait); !stopped) {
      return stage_fault(
          fault_of(stopped.error(), InstallStage::quiesce, FailureReason::service_stop_timeout));
    }
  }
  if (auto retired = retire_core_processes(system, context.root); !retired) {
    return stage_fault(quiesce_fault(retired.error()));
  }
  return InstallOutcome::committed;
}

// Steps 3 to 11 of the run: from the sweep to the commit.
StageResult apply_stages(sys::System& system, RunContext& context, std::uint64_t journal_limit) {
  if (auto swept = sweep_old_stages(system, context); !swept) {
    return common::fail(unfinished_stage(swept.error()));
  }
  auto installed = query_service_stable(system);
  if (!installed) {
    return stage_fault(fault_of(installed.error(), InstallStage::plan, FailureReason::scm_error));
  }
  auto location = registry::read_install_location(registry::machine_registry(system.registry));
  if (!location) {
    return stage_fault(
        fault_of(location.error(), InstallStage::plan, FailureReason::registry_failed));
  }
  const std::optional<model::ScmConfig> installed_config =
      *installed ? std::optional((*installed)->config) : std::nullopt;
  if (!matches_install_location(context.root, installed_config, *location)) {
    return stage_fault(fault(InstallStage::plan, FailureReason::root_mismatch, "root mismatch"));
  }
  // The fence disables the service and the stop needs this same proof: a service that cannot be
  // proven the install's own (its account changed, its image gone) is refused while nothing is
  // written, rather than left disabled under a transaction no recovery could finish.
  if (installed_config) {
    if (auto proven = scm::prove_installed_service(system.services); !proven) {
      return stage_fault(
          fault_of(proven.error(), InstallStage::plan, FailureReason::foreign_identity));
    }
  }
  if (auto planned = scan_and_plan(system, context, *installed, journal_limit); !planned) {
    const PlanRefusal& refusal = planned.error();
    return stage_fault(EngineFault{InstallStage::plan, refusal.reason, refusal.win32, refusal.rel},
                       refusal.outcome == PlanRefusal::Class::reboot_required
                           ? InstallOutcome::reboot_required
                           : InstallOutcome::refused);
  }
  if (auto quiet = fence_and_quiesce(system, context, installed->has_value()); !quiet) {
    return quiet;
  }
  if (auto placed = place(system, context); !placed) return stage_fault(placed.error());
  auto committed = configure_verify_commit(system, context);
  if (!committed) return stage_fault(committed.error());
  return *committed;
}

bool reached_commit(const model::Journal& journal) {
  return std::ranges::any_of(journal.marks, [](const model::JournalMark& mark) {
    return mark.kind == MarkKind::committed || mark.kind == MarkKind::finalizing ||
           mark.kind == MarkKind::finalized;
  });
}

// The place stage's holder answer as the record lists it (not queried when there is none).
model::HolderReport holder_report_of(const std::optional<HolderAnswer>& answer) {
  if (!answer) return {};
  if (answer->win32) {
    return {model::HolderStatus::query_failed, answer->win32, answer->processes};
  }
  return {model::HolderStatus::ok, std::nullopt, answer->processes};
}

}  // namespace

DiagnosticsRecord run_apply(sys::System& system, const sys::Path& root, const sys::Path& exe_dir) {
  return run_apply_with_journal_limit(system, root, exe_dir, kJournalSizeLimit);
}

DiagnosticsRecord run_apply_with_journal_limit(sys::System& system, const sys::Path& root,
                                               const sys::Path& exe_dir,
                                               std::uint64_t journal_limit) {
  // 1. Where the run is: a refusal here writes nothing at all.
  auto opened = open_context(system.files, root, exe_dir);
  auto located =
      opened ? check_engine_location(system.program, opened->stage) : common::IoResult<void>{};
  if (!opened || !located) {
    auto record = DiagnosticsRecord::start(Command::apply, model::kNoTxid, InstallOutcome::refused);
    record.primary = fault_of(opened ? located.error() : opened.error(), InstallStage::scan,
                              FailureReason::stage_invalid);
    return record;
  }
  RunContext context = std::move(*opened);
  auto record = DiagnosticsRecord::start(Command::apply, context.txid, InstallOutcome::refused);

  // 2. A stage of another parent or owner: no record, no cleanup.
  if (!stage_is_trusted(system.files, context)) {
    record.primary = fault(InstallStage::scan, FailureReason::stage_invalid, "stage invalid");
    return finish_run(system, std::move(record), context, std::nullopt, false);
  }

  // A stage whose own journal is unfinished holds the only record of an interrupted run (and
  // "rollback" the only copies of what it replaced): it is left for "--recover", untouched.
  StageResult result =
      journal_unfinished(system.files, context.stage)
          ? common::fail(unfinished_stage(fs::file_name(context.stage).value_or(sys::Path{})))
          : apply_stages(system, context, journal_limit);

  if (result) {
    record.outcome = *result;
    record.primary = context.deferred_fault;
  } else {
    StageFault& failed = result.error();
    record.primary = failed.fault;
    if (failed.fault.reason == FailureReason::foreign_unfinished_journal) {
      record.outcome = InstallOutcome::recovery_pending;
    } else if (!context.journal || context.journal->marks.empty()) {
      record.outcome = failed.outcome;
    } else if (reached_commit(*context.journal)) {
      record.outcome = InstallOutcome::committed_finalize_pending;
    } else if (auto rolled = roll_back(system, context); rolled) {
      record.outcome = InstallOutcome::rolled_back;
    } else {
      record.outcome = InstallOutcome::recovery_pending;
      record.recovery_error = rolled.error();
    }
  }
  record.holders = holder_report_of(context.holders);
  const bool cleanup =
      !record.primary || record.primary->reason != FailureReason::foreign_unfinished_journal;
  return finish_run(system, std::move(record), context, context.diagnostics_dir, cleanup);
}

}  // namespace txn::engine
