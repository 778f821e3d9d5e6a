#pragma once
// What retirement does with an entry it cannot delete now: move it by its handle into the trash
// folder under a fresh name, and schedule it for deletion at the next restart
// (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT). A folder is scheduled only when everything
// still in it is already on the restart list, so that the restart deletes children first.

#include <optional>
#include <string_view>

#include "txn/sys/file_system.h"
#include "txn/sys/system.h"
#include "txn/tree/tree_report.h"

namespace txn::tree {

// Renames the entry to <trash>\tree-<process id>-<n> for the first free n from 0 to 999
// (without replace); none when every name is taken or the rename fails otherwise.
std::optional<sys::Path> move_to_trash(sys::System& system, const sys::FileHandle& handle,
                                       std::u16string_view trash);

// Schedules the path for deletion at restart; the report keeps the Windows code of its first
// failed scheduling.
bool schedule_delete_on_reboot(sys::System& system, const sys::Path& path, TreeReport& report);

// Schedules the folder when every item in it is, by its relative path, on the report's restart
// list already (an empty folder passes); appends rel to that list when it did. The folder is
// listed through `handle`, a proven handle to it with FILE_LIST_DIRECTORY.
bool schedule_folder_delete_on_reboot(sys::System& system, const sys::FileHandle& handle,
                                      const sys::Path& folder, const sys::Path& rel,
                                      TreeReport& report);

}  // namespace txn::tree
