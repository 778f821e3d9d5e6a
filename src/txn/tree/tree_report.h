#pragma once
// What became of a retired tree, entry by entry: removed, scheduled for deletion at the next
// restart, or left in place; the relative paths that wait for a restart, in scheduling order;
// the processes that held the first entry that resisted; and the first restart scheduling that
// failed. Relative paths are the entries' names below the retired root joined with "\", kept as
// the system listed them ("." is the root itself); records show them as text with invalid UTF-16
// replaced.

#include <cstdint>
#include <optional>
#include <vector>

#include "txn/fs/holders.h"
#include "txn/sys/file_system.h"

namespace txn::tree {

enum class EntryDisposition : std::uint8_t {
  removed = 0,                // deleted through its handle, or gone when it was opened
  scheduled_for_restart = 1,  // still there, deleted at the next restart
  in_place = 2,               // neither removed nor scheduled
};

struct TreeEntry {
  sys::Path rel;
  EntryDisposition disposition = EntryDisposition::in_place;

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

struct TreeReport {
  // In the order entries were settled: a folder's children before the folder.
  std::vector<TreeEntry> entries;
  // Relative paths in the tree (also of entries moved into the trash first), in scheduling order.
  std::vector<sys::Path> scheduled;
  // The first holder query of this retirement; later blocked entries do not ask again.
  std::optional<fs::HolderQuery> holders;
  // The Windows code of the first restart scheduling that failed.
  std::optional<std::uint32_t> schedule_error;

  // Whether any entry stayed where it is.
  bool any_in_place() const;
};

// Appends the entry as left in place.
void record_leftover(TreeReport& report, const sys::Path& rel);

}  // namespace txn::tree
