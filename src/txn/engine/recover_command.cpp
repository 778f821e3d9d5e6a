#include "txn/engine/recover_command.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/utf16.h"
#include "txn/engine/configure_commit.h"
#include "txn/engine/crash_point.h"
#include "txn/engine/engine_location.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/finalize.h"
#include "txn/engine/finish_run.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/path_compare.h"
#include "txn/engine/remove_stages.h"
#include "txn/engine/roll_back.h"
#include "txn/engine/run_context.h"
#include "txn/engine/service_ownership.h"
#include "txn/engine/service_steps.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/fs/trusted_owner.h"
#include "txn/model/journal_json.h"
#include "txn/scm/service_query.h"
#include "txn/scm/service_run.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

namespace {

using model::DiagnosticsRecord;
using model::InstallOutcome;
using model::JournalKind;
using model::MarkKind;
using model::Op;

bool has_mark(const model::Journal& journal, MarkKind kind) {
  return std::ranges::any_of(journal.marks,
                             [kind](const model::JournalMark& mark) { return mark.kind == kind; });
}

// The refusal of a run that cannot place itself: nothing is written anywhere.
DiagnosticsRecord refused(std::optional<std::uint32_t> win32) {
  auto record =
      DiagnosticsRecord::start(model::Command::recover, model::kNoTxid, InstallOutcome::refused);
  record.primary = EngineFault{InstallStage::scan, FailureReason::stage_invalid, win32, {}};
  return record;
}

// Pre-checks: the stage beside the root, the running program the stage's installer, the stage
// and an existing root of a trusted owner. The first failure, as "stage elsewhere" or the step's
// own error.
common::IoResult<void> check_placement(sys::System& system, const RunContext& context) {
  if (!fs::optional_components_equal(fs::parent_path(context.root),
                                     fs::parent_path(context.stage))) {
    return common::fail(common::io_error(common::IoErrorKind::other, "stage elsewhere"));
  }
  if (auto located = check_engine_location(system.program, context.stage); !located) {
    return located;
  }
  if (auto trusted = fs::check_trusted_directory_owner(system.files, context.stage); !trusted) {
    return trusted;
  }
  auto root = fs::stat_no_follow(system.files, context.root);
  if (!root) return common::fail(std::move(root).error());
  if (root->kind != fs::EntryKind::directory) return {};
  return fs::check_trusted_directory_owner(system.files, context.root);
}

// The journal of this stage, or the fault (and outcome) that ends the recovery; none with no
// fault when there is no journal at all.
struct JournalRead {
  std::optional<model::Journal> journal;
  std::optional<EngineFault> fault;
  InstallOutcome outcome = InstallOutcome::nothing_to_recover;
};

JournalRead read_own_journal(sys::FileSystem& fs, const RunContext& context) {
  const auto corrupt = [](std::optional<std::uint32_t> win32 = std::nullopt) {
    return JournalRead{std::nullopt,
                       EngineFault{InstallStage::scan, FailureReason::journal_corrupt, win32, {}},
                       InstallOutcome::recovery_pending};
  };
  auto bytes = read_journal_file(fs, context.stage);
  if (!bytes) return corrupt(sys::win32_code(bytes.error()));
  if (!*bytes) return {};
  if (!common::is_valid_utf8(**bytes)) return corrupt();
  auto journal = model::read_journal(**bytes);
  if (!journal) {
    if (journal.error() == model::JournalError::unsupported) {
      return JournalRead{
          std::nullopt,
          EngineFault{InstallStage::scan, FailureReason::journal_unsupported, std::nullopt, {}},
          InstallOutcome::recovery_unsupported};
    }
    return corrupt();
  }
  // A journal copied from another stage folder speaks of another transaction.
  auto stage = common::utf8_to_utf16(journal->stage.path);
  if (journal->txid != context.txid || !stage || !same_path(*stage, context.stage)) {
    return corrupt();
  }
  return JournalRead{std::move(*journal), std::nullopt, InstallOutcome::recovery_pending};
}

// Whether the root given names the root the journal pinned.
bool pinned_root_is(const model::Journal& journal, const sys::Path& root) {
  auto pinned = common::utf8_to_utf16(journal.root.path);
  return pinned && same_path(*pinned, root);
}

common::IoResult<ServicePresence> service_presence(sys::System& system) {
  auto installed = query_service_stable(system);
  if (installed) {
    return *installed ? ServicePresence::installed : ServicePresence::not_installed;
  }
  if (sys::win32_code(installed.error()) == sys::kErrorServiceMarkedForDelete) {
    return ServicePresence::deletion_pending;
  }
  return common::fail(std::move(installed).error());
}

std::optional<fs::FileId> recorded_root_id(const model::Journal& journal) {
  if (journal.root.file_id) return journal.root.file_id;
  const auto created = std::ranges::find(journal.marks, MarkKind::root_created,
                                         [](const model::JournalMark& mark) { return mark.kind; });
  if (created != journal.marks.end()) return created->root_id;
  return std::nullopt;
}

common::IoResult<RootCheck> check_root(sys::FileSystem& fs, const RunContext& context,
                                       const model::Journal& journal) {
  auto state = fs::stat_no_follow(fs, context.root);
  if (!state) return common::fail(std::move(state).error());
  switch (state->kind) {
    case fs::EntryKind::missing:
      return RootCheck::missing;
    case fs::EntryKind::file:
    case fs::EntryKind::reparse:
      return RootCheck::foreign;
    case fs::EntryKind::directory:
      break;
  }
  if (const auto recorded = recorded_root_id(journal)) {
    auto root = fs::open_no_follow(fs, context.root, sys::kFileReadAttributes);
    if (!root) return common::fail(std::move(root).error());
    if (auto proven =
            fs::verify_handle_identity(fs, *root, fs::EntryState::directory({}), context.root);
        !proven) {
      return common::fail(std::move(proven).error());
    }
    auto id = fs::file_id_of_handle(fs, *root);
    if (!id) return common::fail(std::move(id).error());
    return *id == *recorded ? RootCheck::matches : RootCheck::foreign;
  }
  auto items = fs.list_directory(context.root);
  if (!items) return common::fail(std::move(items).error());
  if (items->empty()) return RootCheck::empty_unknown;
  if (!items->front()) return common::fail(items->front().error());
  return RootCheck::not_empty_unknown;
}

// The end of a recovery: its record written, the stage cleaned up once nothing is left pending.
DiagnosticsRecord finish(sys::System& system, DiagnosticsRecord record, const RunContext& context) {
  const bool cleanup = record.outcome != InstallOutcome::recovery_pending &&
                       (!context.journal || model::is_finished(*context.journal));
  return finish_run(system, std::move(record), context, context.diagnostics_dir, cleanup);
}

// Closes an apply whose root is no longer the one it worked on: the journal ends rolled_back,
// nothing on disk or in the service is touched.
void close_journal(sys::System& system, RunContext& context, DiagnosticsRecord& record) {
  if (!model::is_finished(*context.journal)) {
    if (auto marked = append_mark_and_save(system.files, context, MarkKind::rolled_back); !marked) {
      record_fault(record, fault_of(marked.error(), InstallStage::scan,
                                    FailureReason::journal_write_failed));
      return;
    }
  }
  record.outcome = InstallOutcome::nothing_to_recover;
}

// The empty root an apply made before it could record the root's id.
void remove_empty_root(sys::System& system, RunContext& context, DiagnosticsRecord& record) {
  auto deleted = [&]() -> common::IoResult<void> {
    auto root =
        fs::open_no_follow(system.files, context.root, sys::kDelete | sys::kFileReadAttributes);
    if (!root) return common::fail(std::move(root).error());
    if (auto proven = fs::verify_handle_identity(system.files, *root, fs::EntryState::directory({}),
                                                 context.root);
        !proven) {
      return proven;
    }
    return fs::delete_by_handle(system.files, *root);
  }();
  if (!deleted) {
    record_fault(record,
                 fault_of(deleted.error(), InstallStage::scan, FailureReason::unsafe_object));
    return;
  }
  crash_point("recover:empty_root_removed");
  close_journal(system, context, record);
}

void roll_back_apply(sys::System& system, RunContext& context, DiagnosticsRecord& record) {
  if (auto rolled = roll_back(system, context); !rolled) {
    record_fault(record, rolled.error());
    return;
  }
  record.outcome = InstallOutcome::rolled_back;
}

// The bytes the placed payload takes, from the files in the root: every replace and add target
// must still be the payload's file.
common::Result<std::uint64_t, EngineFault> placed_payload_size(sys::FileSystem& fs,
                                                               const RunContext& context) {
  std::uint64_t total = 0;
  for (const Op& op : context.journal->ops) {
    std::optional<fs::FileId> placed;
    if (const auto* replace = std::get_if<Op::Replace>(&op.value)) placed = replace->new_id;
    if (const auto* add = std::get_if<Op::Add>(&op.value)) placed = add->new_id;
    if (!placed) continue;
    const auto failed = [&](const common::IoError& error, FailureReason reason) {
      return common::fail(fault_of(error, InstallStage::finalize, reason, op.rel()));
    };
    auto paths = op_paths(context, op.rel());
    if (!paths) return failed(paths.error(), FailureReason::unsafe_object);
    auto file = fs::open_no_follow(fs, paths->target, sys::kFileReadAttributes);
    if (!file) return failed(file.error(), FailureReason::unsafe_object);
    if (auto proven =
            fs::verify_handle_identity(fs, *file, fs::EntryState::file(*placed), paths->target);
        !proven) {
      return failed(proven.error(), FailureReason::foreign_identity);
    }
    auto size = fs.file_size(*file);
    if (!size) return failed(size.error(), FailureReason::unsafe_object);
    if (*size > std::numeric_limits<std::uint64_t>::max() - total) {
      // The payload size overflows.
      return common::fail(EngineFault{InstallStage::finalize, FailureReason::unsafe_object,
                                      std::nullopt, op.rel()});
    }
    total += *size;
  }
  return total;
}

// Finalize again from what is on disk: the obsolete folders are found by scanning.
void finalize_again(sys::System& system, RunContext& context, DiagnosticsRecord& record) {
  auto size = placed_payload_size(system.files, context);
  if (!size) {
    record_fault(record, size.error());
    return;
  }
  context.payload_size = *size;
  context.obsolete_dirs.reset();
  record.outcome = finalize(system, context);
  if (context.deferred_fault) record_fault(record, *context.deferred_fault);
}

// A service found stopped is started only once its configuration shows it the install's own; a
// query that fails leaves the answer to the start, which meets the same failure.
common::IoResult<void> may_start_if_stopped(sys::System& system, const RunContext& context) {
  auto found = scm::query_config(system.services);
  if (!found || !*found || (*found)->state != scm::ServiceRunState::stopped) return {};
  return check_configured_as_own((*found)->config, *context.journal);
}

// A transaction cut after its commit mark and before finalizing: it stands only when every file
// is still where place put it and the service still starts and answers.
void check_and_finalize(sys::System& system, RunContext& context, DiagnosticsRecord& record) {
  const std::vector<Op> ops = context.journal->ops;
  std::vector<OpStates> states(ops.size());
  for (const Op& op : ops) {
    const auto unsafe = [&](const common::IoError& error) {
      record_fault(record,
                   fault_of(error, InstallStage::verify, FailureReason::unsafe_object, op.rel()));
    };
    auto paths = op_paths(context, op.rel());
    if (!paths) return unsafe(paths.error());
    auto read = read_op_states(system.files, context, *paths);
    if (!read) return unsafe(read.error());
    if (op.seq() < states.size()) states[op.seq()] = *read;
  }
  if (!placement_complete(ops, states)) {
    record_fault(record, fault(InstallStage::verify, FailureReason::foreign_identity,
                               "placement incomplete"));
    return roll_back_apply(system, context, record);
  }
  // Not the install's own as it stands, the service is left as found for an administrator to set
  // back, and the committed install with it: a rollback would disable it, and the check after
  // that could only fail.
  if (auto startable = may_start_if_stopped(system, context); !startable) {
    record_fault(record,
                 fault_of(startable.error(), InstallStage::verify, FailureReason::verify_failed));
    return;
  }
  if (auto verified = start_and_verify_service(system, service_executable(context.root));
      !verified) {
    record_fault(record,
                 fault_of(verified.error(), InstallStage::verify, FailureReason::verify_failed));
    return roll_back_apply(system, context, record);
  }
  record.outcome = InstallOutcome::committed_finalize_pending;
  if (auto marked = append_mark_and_save(system.files, context, MarkKind::finalizing); !marked) {
    record_fault(record, fault_of(marked.error(), InstallStage::finalize,
                                  FailureReason::journal_write_failed));
    return;
  }
  finalize_again(system, context, record);
}

// A transaction cut while finalizing: the service is started when it is not running (without a
// verification, it answered before the commit; a stopped one only once its configuration shows it
// the install's own), then finalize runs again.
void refinalize(sys::System& system, RunContext& context, DiagnosticsRecord& record) {
  record.outcome = InstallOutcome::committed_finalize_pending;
  const auto scm_fault = [&](const common::IoError& error) {
    record_fault(record, fault_of(error, InstallStage::finalize, FailureReason::scm_error));
  };
  auto installed = query_service_stable(system);
  if (!installed) scm_fault(installed.error());
  if (!installed || !*installed || (*installed)->state == scm::ServiceRunState::stopped) {
    common::IoResult<void> started;
    if (installed && *installed) {
      started = check_configured_as_own((*installed)->config, *context.journal);
    }
    if (started) started = scm::start_service(system.services);
    if (!started) scm_fault(started.error());
  }
  finalize_again(system, context, record);
}

// A removal past the service's deletion: only forward.
void continue_removal(sys::System& system, RunContext& context, DiagnosticsRecord& record,
                      ServicePresence presence) {
  record.outcome = InstallOutcome::remove_incomplete;
  if (presence == ServicePresence::deletion_pending &&
      !has_mark(*context.journal, MarkKind::service_delete_pending)) {
    if (auto marked = append_mark_and_save(system.files, context, MarkKind::service_delete_pending);
        !marked) {
      record_fault(record, fault_of(marked.error(), InstallStage::remove_service,
                                    FailureReason::journal_write_failed));
      return;
    }
  }
  if (auto failed = remove_stages(system, context, record)) {
    record_fault(record, std::move(*failed));
    record.outcome = InstallOutcome::remove_incomplete;
  }
}

// A removal cut before the service was deleted: the service goes back as it was.
void abort_removal(sys::System& system, RunContext& context, DiagnosticsRecord& record) {
  if (auto restored = put_service_back(system, *context.journal); !restored) {
    // A service marked for deletion may still read as installed until its last handle closes; a
    // restore refused with 1072 tells that the deletion went through after all, and a removal
    // past the deletion only goes forward.
    if (sys::win32_code(restored.error()) == sys::kErrorServiceMarkedForDelete) {
      return continue_removal(system, context, record, ServicePresence::deletion_pending);
    }
    record_fault(record, put_back_fault(restored.error(), InstallStage::remove_service));
    return;
  }
  crash_point("recover:service_restored");
  if (auto marked = append_mark_and_save(system.files, context, MarkKind::aborted); !marked) {
    record_fault(record, fault_of(marked.error(), InstallStage::remove_service,
                                  FailureReason::journal_write_failed));
    return;
  }
  record.outcome = InstallOutcome::refused;
}

}  // namespace

RecoverAction recover_action(const model::Journal& journal, ServicePresence presence,
                             RootCheck root) {
  if (model::is_finished(journal)) return RecoverAction::already_finished;
  if (journal.kind == JournalKind::remove) {
    if (presence != ServicePresence::installed || has_mark(journal, MarkKind::service_deleted) ||
        has_mark(journal, MarkKind::service_delete_pending)) {
      return RecoverAction::continue_removal;
    }
    return RecoverAction::abort_removal;
  }
  switch (root) {
    case RootCheck::missing:
    case RootCheck::foreign:
    case RootCheck::not_empty_unknown:
      return RecoverAction::root_mismatch;
    case RootCheck::empty_unknown:
      return RecoverAction::remove_empty_root;
    case RootCheck::matches:
      break;
  }
  if (has_mark(journal, MarkKind::finalizing)) return RecoverAction::refinalize;
  if (has_mark(journal, MarkKind::committed)) return RecoverAction::check_and_finalize;
  return RecoverAction::roll_back;
}

bool placement_complete(std::span<const model::Op> ops, std::span<const OpStates> states) {
  return std::ranges::all_of(ops, [&](const Op& op) {
    if (op.seq() >= states.size()) return false;
    const OpStates& state = states[op.seq()];
    return std::visit(
        [&](const auto& variant) {
          using T = std::decay_t<decltype(variant)>;
          if constexpr (std::is_same_v<T, Op::Replace> || std::is_same_v<T, Op::Add>) {
            return state.target == fs::EntryState::file(variant.new_id);
          } else if constexpr (std::is_same_v<T, Op::Retire>) {
            return state.backup == retired_entry(variant);
          } else {
            return state.target.kind == fs::EntryKind::directory;
          }
        },
        op.value);
  });
}

DiagnosticsRecord run_recover(sys::System& system, const sys::Path& root,
                              const sys::Path& exe_dir) {
  auto opened = open_context(system.files, root, exe_dir);
  if (!opened) return refused(sys::win32_code(opened.error()));
  RunContext context = std::move(*opened);
  if (auto placed = check_placement(system, context); !placed) {
    return refused(sys::win32_code(placed.error()));
  }

  auto record = DiagnosticsRecord::start(model::Command::recover, context.txid,
                                         InstallOutcome::recovery_pending);
  JournalRead read = read_own_journal(system.files, context);
  record.outcome = read.outcome;
  if (read.fault) record_fault(record, *read.fault);
  if (!read.journal) return finish(system, std::move(record), context);
  context.journal = std::move(read.journal);

  // A root typed wrong must not decide the fate of the journal's own: a sibling that does not
  // exist would read as a vanished root and close the journal, and a removal would be finished
  // against the wrong folder. Nothing is touched, so that a run with the right root still ends it.
  if (!pinned_root_is(*context.journal, context.root)) {
    record_fault(record, fault(InstallStage::scan, FailureReason::root_mismatch, "another root"));
    record.outcome = InstallOutcome::refused;
    return finish_run(system, std::move(record), context, context.diagnostics_dir, false);
  }

  auto presence = service_presence(system);
  if (!presence) {
    record_fault(record, fault_of(presence.error(), InstallStage::scan, FailureReason::scm_error));
    return finish(system, std::move(record), context);
  }
  auto root_check = check_root(system.files, context, *context.journal);
  if (!root_check) {
    record_fault(record,
                 fault_of(root_check.error(), InstallStage::scan, FailureReason::unsafe_object));
    return finish(system, std::move(record), context);
  }

  switch (recover_action(*context.journal, *presence, *root_check)) {
    case RecoverAction::already_finished:
      record.outcome = InstallOutcome::nothing_to_recover;
      break;
    case RecoverAction::root_mismatch:
      record_fault(record,
                   fault(InstallStage::scan, FailureReason::root_mismatch, "root mismatch"));
      close_journal(system, context, record);
      break;
    case RecoverAction::remove_empty_root:
      remove_empty_root(system, context, record);
      break;
    case RecoverAction::roll_back:
      roll_back_apply(system, context, record);
      break;
    case RecoverAction::check_and_finalize:
      check_and_finalize(system, context, record);
      break;
    case RecoverAction::refinalize:
      refinalize(system, context, record);
      break;
    case RecoverAction::abort_removal:
      abort_removal(system, context, record);
      break;
    case RecoverAction::continue_removal:
      continue_removal(system, context, record, *presence);
      break;
  }
  return finish(system, std::move(record), context);
}

}  // namespace txn::engine
