#include "txn/engine/roll_back.h"

#include <algorithm>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "common/utf16.h"
#include "txn/engine/core_retirement.h"
#include "txn/engine/crash_point.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/op_paths.h"
#include "txn/engine/place.h"
#include "txn/engine/service_data_dirs.h"
#include "txn/engine/service_ownership.h"
#include "txn/engine/service_steps.h"
#include "txn/engine/undo.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/directories.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/model/relative_path.h"
#include "txn/plan/scan_map.h"
#include "txn/scm/service_config.h"
#include "txn/scm/service_run.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

namespace {

using model::MarkKind;
using model::Op;
using Step = common::Result<void, model::EngineFault>;

Step failed(const common::IoError& error, FailureReason reason) {
  return common::fail(fault_of(error, InstallStage::rollback, reason));
}

Step failed(FailureReason reason, std::string_view text) {
  return common::fail(fault(InstallStage::rollback, reason, text));
}

bool has_mark(const model::Journal& journal, MarkKind kind) {
  return std::ranges::any_of(journal.marks,
                             [&](const model::JournalMark& mark) { return mark.kind == kind; });
}

// Replaces whose installed file never left: their second name in "rollback" goes first, so that
// undoing them later finds nothing to do.
Step drop_stale_backup_links(sys::System& system, const RunContext& context,
                             const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    auto paths = op_paths(context, op.rel());
    if (!paths) return failed(paths.error(), FailureReason::foreign_identity);
    auto states = read_op_states(system.files, context, *paths);
    if (!states) return failed(states.error(), FailureReason::foreign_identity);
    if (undo_action(op, states->target, states->backup, std::nullopt) !=
        UndoAction::drop_backup_link) {
      continue;
    }
    if (auto undone = undo_op(system, context, op); !undone) {
      return failed(undone.error(), FailureReason::foreign_identity);
    }
    crash_point("rollback:backup_link_dropped");
  }
  return {};
}

// A service still starting or stopping (the verified start, or the fence's stop, outlasted its
// wait) is waited for first: decided on at once, it would be left running the new files, or
// disabled although nothing was placed. What the rollback acts on is the service as it is once
// disabled, when nobody can start it any more. A running one is stopped after the whole proof. A
// stopped one is sent no stop and needs no process proven, and its image may be the very program
// this transaction placed, which the whole proof refuses when other accounts may change it (it is
// what stopped the new service): it is proven by its configuration alone before anything undoes
// the transaction around it.
Step stop_service(sys::System& system, const RunContext& context) {
  auto found = query_service_settled(system);
  if (!found) return failed(found.error(), FailureReason::scm_error);
  if (!*found) return {};
  if (auto disabled = scm::disable_service(system.services); !disabled) {
    return failed(disabled.error(), FailureReason::scm_error);
  }
  auto now = query_service_settled(system);
  if (!now) return failed(now.error(), FailureReason::scm_error);
  if (!*now) return {};
  if ((*now)->state == scm::ServiceRunState::stopped) {
    if (auto own = check_configured_as_own((*now)->config, *context.journal); !own) {
      return failed(own.error(), FailureReason::service_stop_timeout);
    }
    return {};
  }
  if (auto stopped = scm::stop_and_wait(system.services, system.clock, kRunningWait); !stopped) {
    return failed(stopped.error(), FailureReason::service_stop_timeout);
  }
  return {};
}

// Undoes the operations newest first: those on the uninstaller, or all the others.
Step undo_newest_first(sys::System& system, const RunContext& context, const std::vector<Op>& ops,
                       bool uninstaller, fs::TimeBudget& budget) {
  for (const Op& op : std::views::reverse(ops)) {
    if (is_uninstaller(op.rel()) != uninstaller) continue;
    if (auto undone = undo_op_with_budget(system, context, op, budget); !undone) return undone;
    crash_point("rollback:op_undone");
  }
  return {};
}

// The service-owned folders that did not exist at planning go into the trash, whatever is in them.
Step trash_generated_folders(sys::System& system, const RunContext& context) {
  for (const std::string_view name : {kPrivateStoreDir, kServiceLogsDir}) {
    if (!model::parse_relative_path(name)) {
      return failed(FailureReason::unsafe_object, "invalid generated path");
    }
    const bool existed = std::ranges::any_of(
        context.journal->generated_before,
        [&](const std::string& before) { return plan::equal_ignore_ascii_case(before, name); });
    if (existed) continue;
    const sys::Path wide(name.begin(), name.end());
    auto state = fs::stat_relative(system.files, context.root, wide);
    if (!state) return failed(state.error(), FailureReason::unsafe_object);
    if (state->kind == fs::EntryKind::missing) continue;
    const sys::Path trash = trash_folder(context);
    if (auto made = fs::create_directories(system.files, trash); !made) {
      return failed(made.error(), FailureReason::unsafe_object);
    }
    if (auto moved = move_verified(system.files, fs::join_path(context.root, wide),
                                   fs::join_path(trash, u"generated-" + wide), *state, false);
        !moved) {
      return failed(moved.error(), FailureReason::foreign_identity);
    }
  }
  return {};
}

// The first entry of a folder whose name can be recorded, so that an administrator can find what
// keeps the folder from being deleted.
std::optional<std::string> first_recordable_entry(sys::FileSystem& fs, const sys::Path& folder) {
  auto items = fs.list_directory(folder);
  if (!items) return std::nullopt;
  for (const sys::ListItem& item : *items) {
    if (!item) return std::nullopt;
    auto name = common::utf16_to_utf8(*item);
    if (!name) continue;
    if (auto rel = model::parse_relative_path(*name)) return rel;
  }
  return std::nullopt;
}

// The root the transaction created, deleted when it is still that folder (and empty: the delete
// fails otherwise, and the fault names an entry that someone else put there).
Step remove_created_root(sys::System& system, const RunContext& context,
                         const fs::FileId& created) {
  auto root =
      fs::open_no_follow(system.files, context.root, sys::kDelete | sys::kFileReadAttributes);
  if (!root) return failed(root.error(), FailureReason::unsafe_object);
  if (auto proven = fs::verify_handle_identity(system.files, *root, fs::EntryState::directory({}),
                                               context.root);
      !proven) {
    return failed(proven.error(), FailureReason::foreign_identity);
  }
  auto id = fs::file_id_of_handle(system.files, *root);
  if (!id) return failed(id.error(), FailureReason::foreign_identity);
  if (*id != created) return failed(FailureReason::foreign_identity, "root identity changed");
  if (auto deleted = fs::delete_by_handle(system.files, *root); !deleted) {
    std::optional<std::string> stranger;
    if (sys::win32_code(deleted.error()) == sys::kErrorDirNotEmpty) {
      stranger = first_recordable_entry(system.files, context.root);
    }
    return common::fail(fault_of(deleted.error(), InstallStage::rollback,
                                 FailureReason::unsafe_object, std::move(stranger)));
  }
  return {};
}

}  // namespace

Step roll_back(sys::System& system, RunContext& context) {
  if (auto marked = append_mark_and_save(system.files, context, MarkKind::rolling_back); !marked) {
    return failed(marked.error(), FailureReason::journal_write_failed);
  }
  const model::Journal journal = *context.journal;

  if (auto dropped = drop_stale_backup_links(system, context, journal.ops); !dropped) {
    return dropped;
  }
  if (auto stopped = stop_service(system, context); !stopped) return stopped;
  if (has_mark(journal, MarkKind::placing)) {
    if (auto retired = retire_core_processes(system, context.root); !retired) {
      return failed(retired.error(), FailureReason::core_retire_failed);
    }
  }

  fs::TimeBudget budget = kRollbackBudget;
  if (auto undone = undo_newest_first(system, context, journal.ops, false, budget); !undone) {
    return undone;
  }
  if (auto trashed = trash_generated_folders(system, context); !trashed) return trashed;
  crash_point("rollback:before_service_restore");

  if (auto restored = ensure_service(system, journal.scm_before, journal.service_running_before);
      !restored) {
    return failed(restored.error(), FailureReason::scm_error);
  }
  crash_point("rollback:service_restored");
  if (auto undone = undo_newest_first(system, context, journal.ops, true, budget); !undone) {
    return undone;
  }

  const auto created = std::ranges::find(journal.marks, MarkKind::root_created,
                                         [](const model::JournalMark& mark) { return mark.kind; });
  if (created != journal.marks.end()) {
    if (auto removed = remove_created_root(system, context, created->root_id); !removed) {
      return removed;
    }
    crash_point("rollback:root_removed");
  }

  if (auto marked = append_mark_and_save(system.files, context, MarkKind::rolled_back); !marked) {
    return failed(marked.error(), FailureReason::journal_write_failed);
  }
  return {};
}

}  // namespace txn::engine
