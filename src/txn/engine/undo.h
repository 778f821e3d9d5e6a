#pragma once
// Undoing one planned operation of an apply from whatever state a crash or a failure left it in.
// The decision (undo_action) looks only at the operation and the entries as they are now: the
// target in the root, the backup in the stage's "rollback" folder, and the entry that a retire of
// the same relative path took away, which stands in the root again once that retire is undone.
// The acting part moves and deletes only through handles checked just before: a backup link is
// deleted only while the installed file is still in place, a created folder only once it has
// been emptied into the stage's "trash" folder; an added file is moved into "trash", never
// deleted.
//
// Crash point: "rollback:folder_entry_trashed", after each entry moved out of a created folder.

#include <cstdint>
#include <optional>

#include "common/io_error.h"
#include "common/result.h"
#include "txn/engine/run_context.h"
#include "txn/fs/budget.h"
#include "txn/fs/entry_state.h"
#include "txn/model/fault.h"
#include "txn/model/op.h"
#include "txn/sys/system.h"

namespace txn::engine {

enum class UndoAction : std::uint8_t {
  restore_replacing,  // the backup goes back over the new file
  drop_backup_link,   // the installed file never left: only its second name in "rollback" goes
  nothing,
  restore_backup,   // the backup goes back to the empty target
  trash_added,      // the added file goes to "trash"
  trash_directory,  // the created folder is emptied into "trash" and deleted
  foreign,          // the entries are in no state this operation leaves
};

// target, backup: the current states; retired: the entry a retire of the same path took away, or
// none (used only for add and mkdir: a target equal to it means that retire is undone already).
UndoAction undo_action(const model::Op& op, const fs::EntryState& target,
                       const fs::EntryState& backup, const std::optional<fs::EntryState>& retired);

// Reads the entries and acts on undo_action. "foreign_identity" for the foreign action, "trash
// exhausted" when no trash name is free, else the first failing step's error.
common::IoResult<void> undo_op(sys::System& system, const RunContext& context, const model::Op& op);

// undo_op retried within the budget, which it reduces: a transient error past the budget is
// rollback/sharing_violation, any other error rollback/foreign_identity (with the operation's
// relative path).
common::Result<void, model::EngineFault> undo_op_with_budget(sys::System& system,
                                                             const RunContext& context,
                                                             const model::Op& op,
                                                             fs::TimeBudget& budget);

}  // namespace txn::engine
