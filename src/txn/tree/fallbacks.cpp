/*
 * Fallbacks for an entry that cannot be deleted now. The scheduling functions record into the
 * shared report, and the folder check reads the scheduled list that per-entry scheduling fills, so
 * children must be scheduled before their folder.
 */
#include "txn/tree/fallbacks.h"

#include <algorithm>
#include <string>

#include "txn/fs/rename_by_handle.h"
#include "txn/sys/program.h"
#include "txn/sys/win32_error.h"
#include "txn/tree/relative_names.h"

namespace txn::tree {

namespace {

constexpr int kTrashNames = 1000;

sys::Path decimal(std::uint64_t value) {
  const std::string text = std::to_string(value);
  return sys::Path(text.begin(), text.end());
}

}  // namespace

std::optional<sys::Path> move_to_trash(sys::System& system, const sys::FileHandle& handle,
                                       std::u16string_view trash) {
  // Example: trash C:\T and process id 4242 give C:\T\tree-4242-0, then tree-4242-1, and so on.
  const sys::Path stem =
      sys::Path(trash) + u"\\tree-" + decimal(system.program.process_id()) + u"-";
  for (int n = 0; n < kTrashNames; ++n) {
    sys::Path target = stem + decimal(n);
    auto renamed = fs::rename_by_handle(system.files, handle, target, false);
    if (renamed) return target;
    const auto code = sys::win32_code(renamed.error());
    // Only a taken name tries the next n; a failure without a Windows code matches neither code
    // and ends the search.
    if (code != sys::kErrorFileExists && code != sys::kErrorAlreadyExists) return std::nullopt;
  }
  return std::nullopt;
}

bool schedule_delete_on_reboot(sys::System& system, const sys::Path& path, TreeReport& report) {
  auto scheduled = system.files.move_file(path, std::nullopt, sys::kMoveDelayUntilReboot);
  if (scheduled) return true;
  // A failure without a code leaves the field empty for a later failure to fill.
  if (!report.schedule_error) report.schedule_error = sys::win32_code(scheduled.error());
  return false;
}

bool schedule_folder_delete_on_reboot(sys::System& system, const sys::FileHandle& handle,
                                      const sys::Path& folder, const sys::Path& rel,
                                      TreeReport& report) {
  auto items = system.files.list_directory_handle(handle);
  if (!items) return false;
  for (const sys::ListItem& item : *items) {
    if (!item) return false;
    // Exact match on the joined path, without case folding; an empty folder passes this loop.
    if (std::ranges::find(report.scheduled, join_relative(rel, *item)) == report.scheduled.end()) {
      return false;
    }
  }
  if (!schedule_delete_on_reboot(system, folder, report)) return false;
  report.scheduled.push_back(rel);
  return true;
}

}  // namespace txn::tree
