/*
 * Undoes one journaled operation by sorting the current target and backup entries into an
 * UndoAction and then carrying that action out. undo_op gets the paths and states through op_paths
 * and read_op_states, asks undo_action, and dispatches to move_verified, drop_backup_link or
 * trash_directory; any state it does not recognise fails as a foreign identity.
 * undo_op_with_budget wraps it in the shared retry budget and maps the last error to a rollback
 * fault.
 */
#include "txn/engine/undo.h"

#include <limits>
#include <string>
#include <variant>

#include "txn/engine/crash_point.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/op_paths.h"
#include "txn/engine/place.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/directories.h"
#include "txn/fs/errors.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/rename_by_handle.h"
#include "txn/fs/stat.h"
#include "txn/model/relative_path.h"
#include "txn/plan/scan_map.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

namespace {

using fs::EntryKind;
using fs::EntryState;
using model::Op;

sys::Path decimal(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return sys::Path(digits.begin(), digits.end());
}

// The entry a retire of the same relative path (ASCII letters folded) expects, from the first
// such operation of the journal.
std::optional<EntryState> retired_at(const RunContext& context, const Op& op) {
  // Without a journal there is no retire to consult, so add and the folder case undo on the
  // target's state alone.
  if (!context.journal) return std::nullopt;
  for (const Op& other : context.journal->ops) {
    const auto* retire = std::get_if<Op::Retire>(&other.value);
    // Only the first retire for the path counts; later ones with the same folded name are ignored.
    if (retire && plan::equal_ignore_ascii_case(retire->rel, op.rel())) {
      return retired_entry(*retire);
    }
  }
  return std::nullopt;
}

// <trash>\dir-<seq>-<n> for the first n whose name is free.
common::IoResult<sys::Path> free_trash_name(sys::FileSystem& fs, const sys::Path& trash,
                                            std::uint32_t seq) {
  // With trash T and seq 7 the candidates are T\dir-7-0, T\dir-7-1 and so on, and the first
  // missing one is returned.
  const sys::Path stem = fs::join_path(trash, u"dir-" + decimal(seq) + u"-");
  for (std::uint64_t n = 0;; ++n) {
    sys::Path name = stem + decimal(n);
    auto state = fs::stat_no_follow(fs, name);
    if (!state) return common::fail(std::move(state).error());
    if (state->kind == EntryKind::missing) return name;
    // This guard stops ++n from wrapping to zero and probing the same names forever.
    if (n == std::numeric_limits<std::uint64_t>::max()) break;
  }
  return common::fail(common::io_error(common::IoErrorKind::other, "trash exhausted"));
}

// Moves one entry of a created folder into the trash, through a handle checked to be that entry.
common::IoResult<void> trash_folder_entry(sys::FileSystem& fs, const sys::Path& path,
                                          const sys::Path& trash, std::uint32_t seq) {
  auto entry = fs::open_no_follow(fs, path, sys::kDelete | sys::kFileReadAttributes);
  if (!entry) return common::fail(std::move(entry).error());
  auto state = fs::entry_state_of_handle(fs, *entry);
  if (!state) return common::fail(std::move(state).error());
  // The state just read from the handle is what gets verified against the path, so an entry of any
  // kind, file or folder, can be moved.
  if (auto proven = fs::verify_handle_identity(fs, *entry, *state, path); !proven) return proven;
  auto name = free_trash_name(fs, trash, seq);
  if (!name) return common::fail(std::move(name).error());
  return fs::rename_by_handle(fs, *entry, *name, false);
}

common::IoResult<void> trash_directory(sys::FileSystem& fs, const RunContext& context, const Op& op,
                                       const sys::Path& target) {
  const sys::Path trash = trash_folder(context);
  if (auto made = fs::create_directories(fs, trash); !made) return made;
  {
    auto folder = fs::open_for_identity(fs, target);
    if (!folder) return common::fail(std::move(folder).error());
    if (auto proven = fs::verify_handle_identity(fs, *folder, EntryState::directory({}), target);
        !proven) {
      return proven;
    }
    auto items = fs.list_directory_handle(*folder);
    if (!items) return common::fail(std::move(items).error());
    // Each entry gets its own free dir-<seq>-<n> name, so the entries of one folder never land on
    // each other.
    for (const sys::ListItem& item : *items) {
      if (!item) return common::fail(item.error());
      // Listed names are reopened in the verbatim form, which the Win32 parser cannot reshape
      // (a name ending in a dot or a space, a device name such as "nul").
      if (auto moved = trash_folder_entry(fs, fs::join_path(fs::verbatim_path(target), *item),
                                          trash, op.seq());
          !moved) {
        return moved;
      }
      crash_point("rollback:folder_entry_trashed");
    }
  }
  // The listing handle shares no delete: it is closed before the folder is opened for delete.
  auto folder = fs::open_no_follow(fs, target, sys::kDelete | sys::kFileReadAttributes);
  if (!folder) return common::fail(std::move(folder).error());
  // The folder is verified again after reopening, because a different entry could stand at the
  // path between the two opens.
  if (auto proven = fs::verify_handle_identity(fs, *folder, EntryState::directory({}), target);
      !proven) {
    return proven;
  }
  return fs::delete_by_handle(fs, *folder);
}

common::IoResult<void> drop_backup_link(sys::FileSystem& fs, const sys::Path& backup,
                                        const EntryState& expected) {
  // The backup is opened without following links and checked against the state read earlier, so
  // only a link proven to be the installed file's second name is deleted.
  auto link = fs::open_no_follow(fs, backup, sys::kDelete | sys::kFileReadAttributes);
  if (!link) return common::fail(std::move(link).error());
  if (auto proven = fs::verify_handle_identity(fs, *link, expected, backup); !proven) {
    return proven;
  }
  return fs::delete_by_handle(fs, *link);
}

std::string op_name(const Op& op) {
  return "op-" + std::to_string(op.seq());
}

}  // namespace

UndoAction undo_action(const Op& op, const EntryState& target, const EntryState& backup,
                       const std::optional<EntryState>& retired) {
  // A missing target covers both an entry that was never created and one whose undo is already
  // done, which is why several cases accept it as nothing to do.
  const bool missing = target.kind == EntryKind::missing;
  return std::visit(
      [&](const auto& variant) -> UndoAction {
        using T = std::decay_t<decltype(variant)>;
        // A backup equal to the old file means the move into rollback happened, and the target
        // then decides: the new file in place goes under, the old file in place leaves only the
        // extra link, and an empty target takes the backup; no backup with the old file in place
        // means the replace never ran.
        if constexpr (std::is_same_v<T, Op::Replace>) {
          const EntryState old_file = EntryState::file(variant.old_id);
          if (backup == old_file) {
            if (target == EntryState::file(variant.new_id)) return UndoAction::restore_replacing;
            if (target == old_file) return UndoAction::drop_backup_link;
            if (missing) return UndoAction::restore_backup;
          } else if (backup.kind == EntryKind::missing && target == old_file) {
            return UndoAction::nothing;
          }
        } else if constexpr (std::is_same_v<T, Op::Add>) {
          // A target equal to the retired entry means that retire is undone already, so the path
          // holds the older entry and nothing is moved.
          if ((retired && target == *retired) || missing) return UndoAction::nothing;
          if (target == EntryState::file(variant.new_id)) return UndoAction::trash_added;
        } else if constexpr (std::is_same_v<T, Op::Retire>) {
          // A retire is finished once the retired entry is back and the backup is gone; an entry
          // found only in the backup, with an empty target, is moved back.
          const EntryState expected = retired_entry(variant);
          if (target == expected && backup.kind == EntryKind::missing) return UndoAction::nothing;
          if (missing && backup == expected) return UndoAction::restore_backup;
        } else {
          // The remaining operation kind, a created folder, is read like an add, but any directory
          // at the target is emptied and deleted as a whole.
          if ((retired && target == *retired) || missing) return UndoAction::nothing;
          if (target.kind == EntryKind::directory) return UndoAction::trash_directory;
        }
        // Any combination not matched above, such as an add whose target is some other file, is
        // foreign.
        return UndoAction::foreign;
      },
      op.value);
}

common::IoResult<void> undo_op(sys::System& system, const RunContext& context, const Op& op) {
  sys::FileSystem& fs = system.files;
  auto paths = op_paths(context, op.rel());
  if (!paths) return common::fail(std::move(paths).error());
  auto states = read_op_states(fs, context, *paths);
  if (!states) return common::fail(std::move(states).error());
  switch (undo_action(op, states->target, states->backup, retired_at(context, op))) {
    case UndoAction::restore_replacing:
      // The only difference from restore_backup is the last argument, true here because the new
      // file still occupies the target.
      return move_verified(fs, paths->backup, paths->target, states->backup, true);
    case UndoAction::restore_backup:
      return move_verified(fs, paths->backup, paths->target, states->backup, false);
    case UndoAction::drop_backup_link:
      return drop_backup_link(fs, paths->backup, states->backup);
    case UndoAction::nothing:
      return {};
    case UndoAction::trash_added: {
      const sys::Path trash = trash_folder(context);
      if (auto made = fs::create_directories(fs, trash); !made) return made;
      // Each added file goes to trash\op-<seq>; for example op 12 goes to op-12.
      const std::string name = op_name(op);
      return move_verified(fs, paths->target,
                           fs::join_path(trash, sys::Path(name.begin(), name.end())),
                           states->target, false);
    }
    case UndoAction::trash_directory:
      return trash_directory(fs, context, op, paths->target);
    case UndoAction::foreign:
      break;
  }
  return common::fail(fs::foreign_identity_error());
}

common::Result<void, model::EngineFault> undo_op_with_budget(sys::System& system,
                                                             const RunContext& context,
                                                             const Op& op, fs::TimeBudget& budget) {
  // The retry reduces the budget in place, so the caller's later calls share only what is left.
  auto undone =
      fs::retry_within_budget(system.clock, budget, [&] { return undo_op(system, context, op); });
  if (undone) return {};
  const auto code = sys::win32_code(undone.error());
  // Only a transient error that outlasted the budget comes back from the retries.
  const FailureReason reason = code && sys::is_transient(*code) ? FailureReason::sharing_violation
                                                                : FailureReason::foreign_identity;
  // The fault carries the operation's relative path when it parses, so the report names the entry
  // that was left as found.
  return common::fail(fault_of(undone.error(), InstallStage::rollback, reason,
                               model::parse_relative_path(op.rel())));
}

}  // namespace txn::engine
