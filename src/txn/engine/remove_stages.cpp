/*
 * Carries a removal on after the service deletion and chooses its outcome. remove_stages copies
 * the journal so that the marks present at its start decide which stages are skipped. It then
 * branches on the root: a missing root only has its registry entries removed. A present root is
 * pinned, its core processes are ended, the client's maintenance runs are made, the tree is
 * retired into the stage's trash, and remove_finalize handles the registry, the uninstaller and
 * the root. Each step adds to a RemovalState. Its dispositions and flags, with pending restart
 * deletions and a pending service deletion, choose removed, removed_reboot_pending or
 * remove_incomplete.
 */
#include "txn/engine/remove_stages.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/utf16.h"
#include "txn/children/run_in_program_dir.h"
#include "txn/engine/core_retirement.h"
#include "txn/engine/crash_point.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/holder_report.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/path_compare.h"
#include "txn/engine/service_steps.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/registry/entries.h"
#include "txn/registry/pending_renames.h"
#include "txn/sys/win32_error.h"
#include "txn/tree/retire_tree.h"

namespace txn::engine {

namespace {

using model::MarkKind;
using tree::EntryDisposition;

// Passed to retire_tree through a TimeBudget variable, not as a constant.
constexpr auto kTreeBudget = std::chrono::seconds(30);
// The pinning handle asks for no delete access. The root's own deletion uses a separate handle
// opened in delete_proven after state.root is reset.
constexpr std::uint32_t kRootAccess = sys::kFileReadData | sys::kFileReadAttributes;

// retire_runtime and run_maintenance call this with the journal copy taken at the start.
// service_waits_for_restart calls it with the current journal.
bool has_mark(const model::Journal& journal, MarkKind kind) {
  return std::ranges::any_of(journal.marks,
                             [kind](const model::JournalMark& mark) { return mark.kind == kind; });
}

// Appends the mark; its fault when the write failed.
std::optional<EngineFault> mark(sys::System& system, RunContext& context, MarkKind kind,
                                InstallStage phase) {
  // Nullopt when the mark was appended and saved.
  return map_stage_error(append_mark_and_save(system.files, context, kind), phase,
                         FailureReason::journal_write_failed);
}

// Retired entries are moved here. Pending restart deletions under this folder count like those
// under the root.
sys::Path stage_trash(const RunContext& context) {
  return fs::join_path(context.stage, u"trash");
}

// The root, held open without delete sharing, proven to be the folder the journal pinned.
common::Result<sys::FileHandle, EngineFault> open_root(sys::FileSystem& fs,
                                                       const RunContext& context,
                                                       const model::Journal& journal) {
  // A failure to open or prove the root is unsafe_object. Only a root whose file id differs
  // becomes foreign_identity.
  const auto unsafe = [](const common::IoError& error) {
    return common::fail(fault_of(error, InstallStage::remove_tree, FailureReason::unsafe_object));
  };
  auto root = fs.create_file(context.root, kRootAccess, sys::kShareReadWrite, sys::kOpenExisting,
                             sys::kNoFollow);
  if (!root) return unsafe(root.error());
  // The handle must show a folder at this path before its file id is trusted for the comparison
  // below.
  if (auto checked =
          fs::verify_handle_identity(fs, *root, fs::EntryState::directory({}), context.root);
      !checked) {
    return unsafe(checked.error());
  }
  auto id = fs::file_id_of_handle(fs, *root);
  if (!id) return unsafe(id.error());
  // A root deleted and recreated at the same path has a new id and is refused as "root replaced",
  // so nothing is retired from a folder the journal did not pin.
  if (journal.root.file_id != *id) {
    return common::fail(
        fault(InstallStage::remove_tree, FailureReason::foreign_identity, "root replaced"));
  }
  return std::move(*root);
}

// Never fails the stage. A client that is missing or cannot be stat'ed is recorded as "skipped"
// with no exit code. A spawn failure records its code, for example "spawn_failed:2".
model::MaintenanceRun maintenance_run(sys::System& system, const sys::Path& client,
                                      std::u16string_view argument) {
  model::MaintenanceRun run;
  run.command = common::utf16_to_utf8_lossy(argument);
  auto state = fs::stat_no_follow(system.files, client);
  if (!state || state->kind == fs::EntryKind::missing) {
    run.error = "skipped";
    return run;
  }
  // One argument per run, so each maintenance argument gets its own child run.
  const std::u16string arguments[] = {std::u16string(argument)};
  const children::ChildOutcome outcome =
      children::run_in_program_dir(system.children, client, arguments);
  switch (outcome.kind) {
    case children::ChildOutcome::Kind::exited:
      run.exit = static_cast<std::int32_t>(outcome.code);
      break;
    case children::ChildOutcome::Kind::timed_out:
      run.error = "timeout";
      break;
    case children::ChildOutcome::Kind::failed:
      run.error = "spawn_failed:" + std::to_string(outcome.code);
      break;
  }
  return run;
}

// The core processes, unless a run before this one ended them already.
std::optional<EngineFault> retire_runtime(sys::System& system, RunContext& context,
                                          const model::Journal& journal,
                                          model::DiagnosticsRecord& record) {
  // The mark is appended even when ending the cores failed, because that failure is only recorded.
  // A later run therefore does not try again.
  if (has_mark(journal, MarkKind::runtime_retired)) return std::nullopt;
  // Cores that cannot be ended do not stop the removal: the tree retirement copes with what they
  // hold.
  if (auto retired = retire_core_processes(system, context.root); !retired) {
    record_fault(record, fault_of(retired.error(), InstallStage::remove_runtime,
                                  FailureReason::core_retire_failed));
  }
  return mark(system, context, MarkKind::runtime_retired, InstallStage::remove_runtime);
}

// The client's maintenance runs, unless a run before this one made them already.
std::optional<EngineFault> run_maintenance(sys::System& system, RunContext& context,
                                           const model::Journal& journal,
                                           model::DiagnosticsRecord& record) {
  // The mark follows whatever the runs did, skipped or timed out included, so a later recovery
  // never repeats them.
  if (has_mark(journal, MarkKind::maintenance_done)) return std::nullopt;
  const sys::Path client = fs::join_path(context.root, kClientFileName);
  record.maintenance.push_back(maintenance_run(system, client, kRestoreSystemProxy));
  if (journal.options.purge_session_vault) {
    record.maintenance.push_back(maintenance_run(system, client, kPurgeSessionVault));
  }
  return mark(system, context, MarkKind::maintenance_done, InstallStage::remove_maintenance);
}

void retire_installed_tree(sys::System& system, const RunContext& context,
                           model::DiagnosticsRecord& record, RemovalState& state) {
  // The uninstaller is kept out of the tree retirement, because remove_finalize deletes it only
  // after the registry entries are gone.
  const sys::Path excluded[] = {sys::Path(kUninstallerFileName)};
  fs::TimeBudget budget = kTreeBudget;
  const tree::TreeReport report =
      tree::retire_tree(system, context.root, excluded, stage_trash(context), budget);
  for (const tree::TreeEntry& entry : report.entries) {
    state.dispositions.push_back(entry.disposition);
  }
  for (const sys::Path& rel : report.scheduled) {
    record.reboot_pending.push_back(common::utf16_to_utf8_lossy(rel));
  }
  if (report.holders) record.holders = holder_report(*report.holders);
  // Kept for the schedule_failed fault that remove_finalize records when any entry stayed in
  // place.
  state.schedule_error = report.schedule_error;
}

// The root is gone already: only the registry entries are left to remove.
void remove_registry_entries(sys::System& system, const RunContext& context,
                             model::DiagnosticsRecord& record, RemovalState& state) {
  // The uninstall key is deleted only after the client keys were removed. This path writes no
  // marks, since the root's marks were written when it was deleted.
  auto removed = registry::remove_machine_client_keys(system.registry, context.root);
  if (removed) removed = registry::delete_uninstall_key(system.registry);
  if (!removed) {
    state.registry = RemovalState::Registry::failed;
    record_fault(record, fault_of(removed.error(), InstallStage::remove_registry,
                                  FailureReason::registry_failed));
    return;
  }
  state.registry = RemovalState::Registry::done;
}

// Whether the system will delete something under the root or the stage's trash at restart.
common::IoResult<bool> deletion_pending_at_restart(sys::System& system, const RunContext& context) {
  // A pending rename with an empty target is a deletion at restart. A failure to read the list
  // stops the stages with unsafe_object.
  auto pairs = registry::pending_file_renames(system.registry);
  if (!pairs) return common::fail(std::move(pairs).error());
  const sys::Path trash = stage_trash(context);
  return std::ranges::any_of(*pairs, [&](const registry::PendingRename& pair) {
    return pair.target.empty() &&
           (path_is_under(pair.source, context.root) || path_is_under(pair.source, trash));
  });
}

// A service whose deletion was pending goes at the latest with the next restart.
bool service_waits_for_restart(sys::System& system, const model::Journal& journal) {
  if (!has_mark(journal, MarkKind::service_delete_pending)) return false;
  auto service = query_service_stable(system);
  // When the service cannot be queried, it is assumed to still be waiting. Otherwise it is waiting
  // only while the service still exists.
  return !service || service->has_value();
}

// Opens the entry for delete, proves it is the expected one and deletes it through that handle.
common::IoResult<void> delete_proven(sys::FileSystem& fs, const sys::Path& path,
                                     const fs::EntryState& expected) {
  // Opened with every sharing mode so that other openers do not block it. The identity check makes
  // the handle delete only the entry that was expected.
  auto handle = fs.create_file(path, sys::kDelete | sys::kFileReadAttributes, sys::kShareAll,
                               sys::kOpenExisting, sys::kNoFollow);
  if (!handle) return common::fail(std::move(handle).error());
  if (auto proven = fs::verify_handle_identity(fs, *handle, expected, path); !proven) {
    return proven;
  }
  return fs::delete_by_handle(fs, *handle);
}

// Held, locked, refused or not yet empty: the restart can still delete it.
bool schedulable(const common::IoError& error) {
  const auto code = sys::win32_code(error);
  // An error without a Win32 code, or any code other than a transient one or a folder not yet
  // empty, is not worth scheduling and leaves the entry in place.
  return code && (sys::is_transient(*code) || *code == sys::kErrorDirNotEmpty);
}

}  // namespace

bool RemovalState::any(EntryDisposition disposition) const {
  return std::ranges::find(dispositions, disposition) != dispositions.end();
}

// An entry already missing counts as removed, so running this again after a crash succeeds. A
// failed stat leaves it in_place.
EntryDisposition delete_or_schedule(sys::FileSystem& fs, const sys::Path& path, bool folder) {
  auto state = fs::stat_no_follow(fs, path);
  if (!state) return EntryDisposition::in_place;
  if (state->kind == fs::EntryKind::missing) return EntryDisposition::removed;
  // A folder is proven only as being a folder. Anything else must match the state just read, its
  // kind and file id.
  auto deleted = delete_proven(fs, path, folder ? fs::EntryState::directory({}) : *state);
  if (deleted) return EntryDisposition::removed;
  if (!schedulable(deleted.error())) return EntryDisposition::in_place;
  // A move with no target, delayed until reboot, asks the system to delete the entry at the next
  // restart.
  return fs.move_file(path, std::nullopt, sys::kMoveDelayUntilReboot)
             ? EntryDisposition::scheduled_for_restart
             : EntryDisposition::in_place;
}

std::optional<model::EngineFault> remove_finalize(sys::System& system, RunContext& context,
                                                  model::DiagnosticsRecord& record,
                                                  RemovalState& state) {
  // A tree entry still in place stops the steps before the tree_done mark. Nullopt is returned, so
  // remove_stages reports remove_incomplete and a recovery runs the tree again.
  if (state.any(EntryDisposition::in_place)) {
    record_fault(record, EngineFault{InstallStage::remove_tree, FailureReason::schedule_failed,
                                     state.schedule_error, std::nullopt});
    return std::nullopt;
  }
  // Order: tree_done, the client keys, registry_done, the uninstall key, uninstall_key_deleted,
  // the uninstaller, the root, root_done. Each crash point sits between a step and its mark.
  if (auto failed = mark(system, context, MarkKind::tree_done, InstallStage::remove_tree)) {
    return failed;
  }

  // Marks the registry failed, which alone makes remove_stages choose remove_incomplete.
  const auto registry_failed = [&](const common::IoError& error) {
    state.registry = RemovalState::Registry::failed;
    record_fault(record,
                 fault_of(error, InstallStage::remove_registry, FailureReason::registry_failed));
  };
  if (auto removed = registry::remove_machine_client_keys(system.registry, context.root);
      !removed) {
    registry_failed(removed.error());
    return std::nullopt;
  }
  state.registry = RemovalState::Registry::done;
  crash_point("remove:client_keys_removed");
  if (auto failed = mark(system, context, MarkKind::registry_done, InstallStage::remove_registry)) {
    return failed;
  }
  if (auto deleted = registry::delete_uninstall_key(system.registry); !deleted) {
    registry_failed(deleted.error());
    return std::nullopt;
  }
  crash_point("remove:uninstall_key_deleted");
  if (auto failed =
          mark(system, context, MarkKind::uninstall_key_deleted, InstallStage::remove_registry)) {
    return failed;
  }

  // rel is the path recorded when the entry is only scheduled: "uninstall.exe" for the
  // uninstaller, "." for the root.
  const auto final_deletion = [&](const sys::Path& path, bool folder, std::string_view rel) {
    const EntryDisposition disposition = delete_or_schedule(system.files, path, folder);
    state.dispositions.push_back(disposition);
    if (disposition == EntryDisposition::in_place) {
      state.final_deletion = RemovalState::FinalDeletion::failed;
      record_fault(record, fault(InstallStage::remove_finalize, FailureReason::schedule_failed,
                                 "neither deleted nor scheduled"));
      return false;
    }
    if (disposition == EntryDisposition::scheduled_for_restart) {
      record.reboot_pending.emplace_back(rel);
    }
    return true;
  };
  if (!final_deletion(fs::join_path(context.root, kUninstallerFileName), false, "uninstall.exe")) {
    return std::nullopt;
  }
  crash_point("remove:uninstaller_deleted");
  state.final_deletion = RemovalState::FinalDeletion::root_attempted;
  // The pinning handle holds the root without delete sharing. Left open, it would make the root's
  // delete fail.
  state.root.reset();
  // A root still holding entries scheduled by the tree is not empty. Its delete then fails as not
  // empty, and the root itself is scheduled for restart.
  if (!final_deletion(context.root, true, ".")) return std::nullopt;
  crash_point("remove:root_deleted");
  // Written when the root was deleted or only scheduled; in_place returned before this.
  return mark(system, context, MarkKind::root_done, InstallStage::remove_finalize);
}

std::optional<model::EngineFault> remove_stages(sys::System& system, RunContext& context,
                                                model::DiagnosticsRecord& record) {
  if (!context.journal) {
    return fault(InstallStage::remove_plan, FailureReason::journal_corrupt, "no journal");
  }
  // The marks present now decide which stages are skipped.
  const model::Journal journal = *context.journal;
  RemovalState state;

  // A stat failure stops the stages. A missing root means an earlier run got as far as deleting
  // it, or it is gone for another reason.
  auto root_state = fs::stat_no_follow(system.files, context.root);
  if (!root_state) {
    return fault_of(root_state.error(), InstallStage::remove_tree, FailureReason::unsafe_object);
  }
  if (root_state->kind == fs::EntryKind::missing) {
    remove_registry_entries(system, context, record, state);
  } else {
    auto root = open_root(system.files, context, journal);
    // A root that cannot be pinned stops the stages before any core process, maintenance run or
    // tree entry is touched.
    if (!root) return std::move(root).error();
    state.root = std::move(*root);
    if (auto failed = retire_runtime(system, context, journal, record)) return failed;
    if (auto failed = run_maintenance(system, context, journal, record)) return failed;
    retire_installed_tree(system, context, record, state);
    crash_point("remove:tree_retired");
    if (auto failed = remove_finalize(system, context, record, state)) return failed;
  }

  auto pending = deletion_pending_at_restart(system, context);
  if (!pending) {
    return fault_of(pending.error(), InstallStage::remove_finalize, FailureReason::unsafe_object);
  }
  // At most one entry is added, whatever the number of pending deletions. Example: a rerun after
  // the root was scheduled finds it here and reports removed_reboot_pending.
  if (*pending) state.dispositions.push_back(EntryDisposition::scheduled_for_restart);
  const bool service_pending = service_waits_for_restart(system, *context.journal);

  // An incomplete removal writes no finalized mark, so "--recover" can carry it on later.
  if (state.any(EntryDisposition::in_place) || state.registry == RemovalState::Registry::failed ||
      state.final_deletion == RemovalState::FinalDeletion::failed) {
    record.outcome = model::InstallOutcome::remove_incomplete;
    return std::nullopt;
  }
  record.outcome = state.any(EntryDisposition::scheduled_for_restart) || service_pending
                       ? model::InstallOutcome::removed_reboot_pending
                       : model::InstallOutcome::removed;
  // The outcome is already set when this mark fails; the returned fault then stops the run.
  return mark(system, context, MarkKind::finalized, InstallStage::remove_finalize);
}

}  // namespace txn::engine
