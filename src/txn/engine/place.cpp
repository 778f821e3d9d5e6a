/*
 * Carries out the journal's operations in order, each through place_op, which reads the
 * operation's entries fresh and sends it to the placer for its kind. A placer returns success at
 * once when the entries already show its step done, refuses with the foreign-identity error when
 * they show anything it does not expect, and otherwise does the step through a checked handle.
 * Because place_op runs again on each retry, every attempt decides from the disk as it is then.
 * place retries each operation within one time budget and sorts the last error into a sharing or a
 * foreign-identity fault.
 */
#include "txn/engine/place.h"

#include <variant>

#include "txn/engine/crash_point.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/op_paths.h"
#include "txn/fs/budget.h"
#include "txn/fs/directories.h"
#include "txn/fs/errors.h"
#include "txn/fs/hard_link.h"
#include "txn/fs/holders.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/rename_by_handle.h"
#include "txn/fs/stat.h"
#include "txn/fs/wide_path.h"
#include "txn/model/relative_path.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

namespace {

using fs::EntryKind;
using fs::EntryState;
using model::Op;

// The single refusal for an entry in a state no step accepts.
common::IoResult<void> foreign() {
  return common::fail(fs::foreign_identity_error());
}

// A path with no parent is refused rather than guessed at; otherwise every missing folder above
// the path is made, so that "rollback" can hold nested relative paths.
common::IoResult<void> create_parent(sys::FileSystem& fs, const sys::Path& path) {
  const auto parent = fs::parent_path(path);
  if (!parent) return foreign();
  return fs::create_directories(fs, *parent);
}

// Keeps the installed file (id old) in "rollback" as a second name of the same file.
common::IoResult<void> link_backup(sys::FileSystem& fs, const OpPaths& paths,
                                   const fs::FileId& old_id) {
  // Read-attributes access is enough, because the link is made by path; the identity is proven
  // first so that the new name is given only to the file with id old_id.
  auto target = fs::open_no_follow(fs, paths.target, sys::kFileReadAttributes);
  if (!target) return common::fail(std::move(target).error());
  if (auto proven = fs::verify_handle_identity(fs, *target, EntryState::file(old_id), paths.target);
      !proven) {
    return proven;
  }
  return fs::create_hard_link_checked(fs, paths.target, paths.backup, old_id);
}

common::IoResult<void> place_replace(sys::FileSystem& fs, const Op::Replace& op,
                                     const OpPaths& paths, const OpStates& states) {
  // The payload already sits at the target, so a run cut after the move ends here.
  if (states.target == EntryState::file(op.new_id)) return {};
  if (states.target != EntryState::file(op.old_id)) return foreign();
  if (auto made = create_parent(fs, paths.backup); !made) return made;
  // A missing backup means the link is still to be made. A backup that is already the old file is
  // a link left by a run cut at "place:backup_linked".
  if (states.backup.kind == EntryKind::missing) {
    if (auto linked = link_backup(fs, paths, op.old_id); !linked) return linked;
    crash_point("place:backup_linked");
  } else if (states.backup != EntryState::file(op.old_id)) {
    return foreign();
  }
  // replace is true because the old file still holds the target name; its data lives on through
  // the backup link.
  auto moved = move_verified(fs, paths.source, paths.target, EntryState::file(op.new_id), true);
  if (moved) crash_point("place:moved_into_place");
  return moved;
}

common::IoResult<void> place_add(sys::FileSystem& fs, const Op::Add& op, const OpPaths& paths,
                                 const OpStates& states) {
  if (states.target == EntryState::file(op.new_id)) return {};
  // An add expects no entry at all, so any other entry at the target is foreign.
  if (states.target.kind != EntryKind::missing) return foreign();
  auto moved = move_verified(fs, paths.source, paths.target, EntryState::file(op.new_id), false);
  if (moved) crash_point("place:moved_into_place");
  return moved;
}

common::IoResult<void> place_retire(sys::FileSystem& fs, const Op::Retire& op, const OpPaths& paths,
                                    const OpStates& states) {
  const EntryState expected = retired_entry(op);
  // The retired entry still at the target is moved into "rollback". If it is already in
  // "rollback", the step was done before the cut.
  if (states.target == expected) {
    if (auto made = create_parent(fs, paths.backup); !made) return made;
    auto moved = move_verified(fs, paths.target, paths.backup, expected, false);
    if (moved) crash_point("place:moved_to_rollback");
    return moved;
  }
  if (states.backup == expected) return {};
  return foreign();
}

common::IoResult<void> place_mkdir(sys::FileSystem& fs, const OpPaths& paths,
                                   const OpStates& states) {
  // Any directory counts as done; its id is not compared.
  if (states.target.kind == EntryKind::directory) return {};
  if (states.target.kind != EntryKind::missing) return foreign();
  if (auto checked = fs::check_wide_path(paths.target); !checked) return checked;
  // The folder is created with the administrators-owned security descriptor, after the path has
  // been checked as a wide path.
  auto made = fs.create_directory(paths.target, std::u16string(fs::kAdministratorsOwnedSddl));
  if (made) crash_point("place:folder_made");
  return made;
}

common::IoResult<void> place_op(sys::FileSystem& fs, const RunContext& context, const Op& op,
                                const OpPaths& paths) {
  auto states = read_op_states(fs, context, paths);
  if (!states) return common::fail(std::move(states).error());
  return std::visit(
      [&](const auto& variant) -> common::IoResult<void> {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, Op::Replace>) {
          return place_replace(fs, variant, paths, *states);
        } else if constexpr (std::is_same_v<T, Op::Add>) {
          return place_add(fs, variant, paths, *states);
        } else if constexpr (std::is_same_v<T, Op::Retire>) {
          return place_retire(fs, variant, paths, *states);
        } else {
          // Each alternative other than Replace, Add or Retire is placed as a folder.
          return place_mkdir(fs, paths, *states);
        }
      },
      op.value);
}

HolderAnswer holder_answer(const fs::HolderQuery& query) {
  // A failed query keeps an empty holder list together with its error.
  if (!query) return HolderAnswer{{}, query.error()};
  return HolderAnswer{*query, std::nullopt};
}

// The relative path a fault names: the operation's, when it follows the rule.
std::optional<std::string> fault_rel(const Op& op) {
  return model::parse_relative_path(op.rel());
}

}  // namespace

// DELETE access is what rename by handle needs. Because the check and the rename use the same open
// handle, the entry that was checked is the one that moves, even if the path is swapped meanwhile.
common::IoResult<void> move_verified(sys::FileSystem& fs, const sys::Path& source,
                                     const sys::Path& target, const fs::EntryState& expected,
                                     bool replace) {
  auto handle = fs::open_no_follow(fs, source, sys::kDelete | sys::kFileReadAttributes);
  if (!handle) return common::fail(std::move(handle).error());
  if (auto proven = fs::verify_handle_identity(fs, *handle, expected, source); !proven) {
    return proven;
  }
  return fs::rename_by_handle(fs, *handle, target, replace);
}

common::Result<void, model::EngineFault> place(sys::System& system, RunContext& context) {
  // The mark is saved before any entry is touched; if it cannot be written, placing stops with
  // nothing moved.
  if (auto marked = append_mark_and_save(system.files, context, model::MarkKind::placing);
      !marked) {
    return common::fail(
        fault_of(marked.error(), InstallStage::place, FailureReason::journal_write_failed));
  }
  const std::vector<Op> ops = context.journal->ops;
  // Time spent retrying one operation is taken from the time left for those after it.
  fs::TimeBudget budget = kPlaceBudget;
  for (const Op& op : ops) {
    auto paths = op_paths(context, op.rel());
    // An operation whose paths cannot be built is reported as foreign_identity.
    if (!paths) {
      return common::fail(fault_of(paths.error(), InstallStage::place,
                                   FailureReason::foreign_identity, fault_rel(op)));
    }
    auto placed = fs::retry_within_budget(
        system.clock, budget, [&] { return place_op(system.files, context, op, *paths); });
    if (placed) continue;
    const auto code = sys::win32_code(placed.error());
    // A failure with no Windows code, or with a code that is not transient, falls through to
    // foreign_identity.
    if (code && sys::is_transient(*code)) {
      // Only a transient error that outlasted the budget comes back from the retries.
      context.holders = holder_answer(fs::query_holders(system.restart_manager, paths->target));
      return common::fail(fault_of(placed.error(), InstallStage::place,
                                   FailureReason::sharing_violation, fault_rel(op)));
    }
    return common::fail(fault_of(placed.error(), InstallStage::place,
                                 FailureReason::foreign_identity, fault_rel(op)));
  }
  // Reached only when every operation returned success.
  crash_point("place:all_placed");
  return {};
}

}  // namespace txn::engine
