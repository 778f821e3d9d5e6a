#include "txn/tree/retire_tree.h"

#include <algorithm>

#include "txn/fs/delete_by_handle.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/sys/win32_error.h"
#include "txn/tree/fallbacks.h"
#include "txn/tree/relative_names.h"

namespace txn::tree {

namespace {

// The codes by which an entry, or the folder it was in, turns out to be gone.
bool is_gone(std::uint32_t code) {
  return code == sys::kErrorFileNotFound || code == sys::kErrorPathNotFound ||
         code == sys::kErrorInvalidDrive || code == sys::kErrorBadNetPath ||
         code == sys::kErrorBadNetName;
}

bool is_transient_failure(const common::IoError& error) {
  const auto code = sys::win32_code(error);
  return code && sys::is_transient(*code);
}

// One retirement's fixed inputs and its report.
struct Walk {
  sys::System& system;
  const sys::Path& root;
  std::span<const sys::Path> excluded;
  const sys::Path& trash;
  fs::TimeBudget& budget;
  TreeReport& report;

  void settle(const sys::Path& rel, EntryDisposition disposition) {
    report.entries.push_back({rel, disposition});
  }
  void ask_holders(const sys::Path& path) {
    if (!report.holders) report.holders = fs::query_holders(system.restart_manager, path);
  }
  // Schedules a path for restart and settles rel by the result.
  void schedule(const sys::Path& scheduled_path, const sys::Path& rel) {
    if (schedule_delete_on_reboot(system, scheduled_path, report)) {
      report.scheduled.push_back(rel);
      settle(rel, EntryDisposition::scheduled_for_restart);
    } else {
      settle(rel, EntryDisposition::in_place);
    }
  }
  // Moves the entry into the trash when it can and schedules it where it then stands.
  void trash_and_schedule(const sys::FileHandle& handle, const sys::Path& path,
                          const sys::Path& rel) {
    const auto moved = move_to_trash(system, handle, trash);
    schedule(moved.value_or(path), rel);
  }
  void schedule_folder(const sys::FileHandle& handle, const sys::Path& path, const sys::Path& rel) {
    settle(rel, schedule_folder_delete_on_reboot(system, handle, path, rel, report)
                    ? EntryDisposition::scheduled_for_restart
                    : EntryDisposition::in_place);
  }

  // Whether the handle is the entry proven in the identity step: the same id, kind and path.
  bool is_entry(const sys::FileHandle& handle, const fs::EntryState& entry, const sys::Path& path) {
    auto id = fs::file_id_of_handle(system.files, handle);
    return id && *id == entry.id &&
           fs::verify_handle_identity(system.files, handle, entry, path).ok();
  }

  // Retires the children of the folder proven on `handle`; false (the folder settled as in
  // place) when the listing cannot be started or an item cannot be read.
  bool retire_children(const sys::FileHandle& handle, const sys::Path& rel) {
    auto items = system.files.list_directory_handle(handle);
    if (!items) {
      settle(rel, EntryDisposition::in_place);
      return false;
    }
    for (const sys::ListItem& item : *items) {
      if (!item) {
        settle(rel, EntryDisposition::in_place);
        return false;
      }
      retire_entry(system, root, join_relative(rel, *item), excluded, trash, budget, report);
    }
    return true;
  }

  // The delete through a proven handle failed after its budget.
  void after_failed_delete(const common::IoError& error, const sys::FileHandle& handle,
                           const sys::Path& path, const sys::Path& rel, bool folder) {
    ask_holders(path);
    const auto code = sys::win32_code(error);
    if (folder && code == sys::kErrorDirNotEmpty) {
      schedule_folder(handle, path, rel);
    } else if (code && sys::is_transient(*code)) {
      trash_and_schedule(handle, path, rel);
    } else {
      settle(rel, EntryDisposition::in_place);
    }
  }

  void retire_folder(const fs::EntryState& entry, const sys::Path& path, const sys::Path& rel) {
    auto handle = fs::open_directory_for_delete(system, budget, path);
    if (handle) {
      if (!is_entry(*handle, fs::EntryState::directory(entry.id), path)) {
        settle(rel, EntryDisposition::in_place);
        return;
      }
      if (!retire_children(*handle, rel)) return;
      if (contains_excluded(rel, excluded)) return;
      auto deleted = fs::delete_by_handle_with_budget(system, budget, *handle);
      if (deleted) {
        settle(rel, EntryDisposition::removed);
      } else {
        after_failed_delete(deleted.error(), *handle, path, rel, true);
      }
      return;
    }

    ask_holders(path);
    if (!is_transient_failure(handle.error())) {
      settle(rel, EntryDisposition::in_place);
      return;
    }
    // Held open without delete sharing: empty it as far as possible, then schedule it.
    auto identity = fs::open_for_identity(system.files, path);
    if (!identity || !is_entry(*identity, fs::EntryState::directory(entry.id), path)) {
      settle(rel, EntryDisposition::in_place);
      return;
    }
    if (!retire_children(*identity, rel)) return;
    if (contains_excluded(rel, excluded)) return;
    auto left = system.files.list_directory_handle(*identity);
    if (!left) {
      settle(rel, EntryDisposition::in_place);
    } else if (!left->empty()) {
      schedule_folder(*identity, path, rel);
    } else {
      trash_and_schedule(*identity, path, rel);
    }
  }

  void retire_file(const fs::EntryState& entry, const sys::Path& path, const sys::Path& rel) {
    auto handle = fs::open_file_for_delete(system, budget, path);
    if (!handle) {
      ask_holders(path);
      // Scheduled by path: the entry proven a moment ago could not be opened again.
      if (is_transient_failure(handle.error())) {
        schedule(path, rel);
      } else {
        settle(rel, EntryDisposition::in_place);
      }
      return;
    }
    if (!is_entry(*handle, entry, path)) {
      settle(rel, EntryDisposition::in_place);
      return;
    }
    auto deleted = fs::delete_by_handle_with_budget(system, budget, *handle);
    if (deleted) {
      settle(rel, EntryDisposition::removed);
    } else {
      after_failed_delete(deleted.error(), *handle, path, rel, false);
    }
  }

  void retire(const sys::Path& rel) {
    if (is_excluded(rel, excluded)) return;
    // Listed names are taken as they stand: a trailing "." or " ", or a device name such as
    // "nul", would make the Win32 parser open another entry, a device or nothing. Every open,
    // identity check, move and restart scheduling of this entry uses this form.
    const sys::Path path = fs::verbatim_path(root) + u'\\' + rel;

    auto opened = fs::retry_within_budget(system.clock, budget, [&] {
      return fs::open_no_follow(system.files, path, sys::kFileReadAttributes);
    });
    if (!opened) {
      const auto code = sys::win32_code(opened.error());
      if (code && is_gone(*code)) {
        settle(rel, EntryDisposition::removed);
        return;
      }
      ask_holders(path);
      // Scheduled by path although its identity could not be read: the open itself was refused.
      if (code && sys::is_transient(*code)) {
        schedule(path, rel);
      } else {
        settle(rel, EntryDisposition::in_place);
      }
      return;
    }

    // The identity: kind and id, and proof that the path leads to this very entry and not
    // through a redirected parent.
    auto state = fs::entry_state_of_handle(system.files, *opened);
    if (!state || !fs::verify_handle_identity(system.files, *opened, *state, path)) {
      settle(rel, EntryDisposition::in_place);
      return;
    }
    auto id = fs::file_id_of_handle(system.files, *opened);
    if (!id) {
      settle(rel, EntryDisposition::in_place);
      return;
    }
    const fs::EntryState entry{state->kind, *id};
    opened->reset();
    if (entry.kind == fs::EntryKind::directory) {
      retire_folder(entry, path, rel);
    } else {
      retire_file(entry, path, rel);
    }
  }
};

}  // namespace

bool TreeReport::any_in_place() const {
  return std::ranges::any_of(entries, [](const TreeEntry& entry) {
    return entry.disposition == EntryDisposition::in_place;
  });
}

void record_leftover(TreeReport& report, const sys::Path& rel) {
  report.entries.push_back({rel, EntryDisposition::in_place});
}

void retire_entry(sys::System& system, const sys::Path& root, const sys::Path& rel,
                  std::span<const sys::Path> excluded, const sys::Path& trash,
                  fs::TimeBudget& budget, TreeReport& report) {
  Walk{system, root, excluded, trash, budget, report}.retire(rel);
}

TreeReport retire_tree(sys::System& system, const sys::Path& root,
                       std::span<const sys::Path> excluded, const sys::Path& trash,
                       fs::TimeBudget& budget) {
  TreeReport report;
  const sys::Path self = u".";
  auto handle = fs::open_for_identity(system.files, root);
  if (!handle ||
      !fs::verify_handle_identity(system.files, *handle, fs::EntryState::directory({}), root)) {
    record_leftover(report, self);
    return report;
  }
  auto items = system.files.list_directory_handle(*handle);
  if (!items) {
    record_leftover(report, self);
    return report;
  }
  for (const sys::ListItem& item : *items) {
    if (!item) {
      record_leftover(report, self);
      continue;
    }
    retire_entry(system, root, *item, excluded, trash, budget, report);
  }
  return report;
}

}  // namespace txn::tree
