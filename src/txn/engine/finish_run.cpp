/*
 * Closes a run. When cleanup is requested and stage_cleanup_allowed agrees, clean_up_stage visits
 * the working folders in a fixed order. It retires each tree into the stage's trash within one
 * shared time budget, then deletes the emptied folder or schedules it for restart. The diagnostics
 * record is written after that. Any unexpected state or failure silently ends the cleanup and
 * leaves the remaining folders.
 */
#include "txn/engine/finish_run.h"

#include <chrono>

#include "txn/engine/diagnostics.h"
#include "txn/engine/journal_file.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/model/journal_json.h"
#include "txn/sys/win32_error.h"
#include "txn/tree/retire_tree.h"

namespace txn::engine {

namespace {

// One budget covers all four folders, not 30 seconds each.
constexpr auto kCleanupBudget = std::chrono::seconds(30);
// The journal comes last, so an interrupted cleanup still leaves the finished journal that lets a
// later run's stage_cleanup_allowed pass.
constexpr std::u16string_view kWorkingFolders[] = {u"payload", u"rollback", u"trash", u"journal"};

// Transient codes justify a restart-time delete; the not-empty code counts only after a delete
// attempt, where it means entries are still inside.
bool schedulable(const common::IoError& error, bool after_delete) {
  const auto code = sys::win32_code(error);
  return code && (sys::is_transient(*code) || (after_delete && *code == sys::kErrorDirNotEmpty));
}

// Deletes the emptied folder by handle, or schedules it for restart when it is held or not yet
// empty; false when neither worked.
bool delete_or_schedule_folder(sys::FileSystem& fs, const sys::Path& path) {
  auto folder = fs::open_no_follow(fs, path, sys::kDelete | sys::kFileReadAttributes);
  bool schedule = false;
  if (!folder) {
    schedule = schedulable(folder.error(), false);
  } else {
    if (!fs::verify_handle_identity(fs, *folder, fs::EntryState::directory({}), path)) {
      return false;
    }
    auto deleted = fs::delete_by_handle(fs, *folder);
    if (deleted) return true;
    schedule = schedulable(deleted.error(), true);
  }
  // A delayed move with no target asks Windows to delete the folder at the next restart; it is
  // requested only for a schedulable error.
  return schedule && fs.move_file(path, std::nullopt, sys::kMoveDelayUntilReboot).ok();
}

void clean_up_stage(sys::System& system, const RunContext& context) {
  fs::TimeBudget budget = kCleanupBudget;
  const sys::Path trash = fs::join_path(context.stage, u"trash");
  for (const std::u16string_view name : kWorkingFolders) {
    const sys::Path path = fs::join_path(context.stage, name);
    auto state = fs::stat_no_follow(system.files, path);
    // An unreadable state or a non-directory stops the whole cleanup rather than skipping to the
    // next folder.
    if (!state) return;
    if (state->kind == fs::EntryKind::missing) continue;
    if (state->kind != fs::EntryKind::directory) return;
    // A tree with anything still in place is not deleted, and no later folder is tried.
    if (tree::retire_tree(system, path, {}, trash, budget).any_in_place()) return;
    if (!delete_or_schedule_folder(system.files, path)) return;
  }
}

}  // namespace

bool stage_cleanup_allowed(sys::FileSystem& fs, const RunContext& context) {
  auto bytes = read_journal_file(fs, context.stage);
  if (!bytes) return false;
  // With no journal file, the run's own journal decides: one with marks keeps the folders even
  // though its file is gone.
  if (!bytes->has_value()) return !context.journal || context.journal->marks.empty();
  auto journal = model::read_journal(**bytes);
  return journal && model::is_finished(*journal);
}

model::DiagnosticsRecord finish_run(sys::System& system, model::DiagnosticsRecord record,
                                    const RunContext& context,
                                    const std::optional<sys::Path>& diagnostics_dir, bool cleanup) {
  if (cleanup && stage_cleanup_allowed(system.files, context)) clean_up_stage(system, context);
  if (diagnostics_dir) write_diagnostics(system.files, context.stage, *diagnostics_dir, record);
  return record;
}

}  // namespace txn::engine
