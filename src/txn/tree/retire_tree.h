#pragma once
// Retiring everything below a folder (the install root during a removal, an old stage folder, the
// working folders of a finished stage) without walking through a reparse point and without
// deleting anything whose identity was not proven. Every entry is opened without following
// reparse points, identified by kind and file id, checked against its path, and deleted through
// its own handle, children before their folder, each folder listed through the handle on which
// its identity was proven; an entry is reached by the verbatim ("\\?\") form of its path, so that a
// listed name the Win32 parser would reshape ("a.", "b ", "nul", "con.txt") is retired as it
// stands; a reparse point is removed as an entry of its
// own and its target is never opened. What stays locked once the shared time budget is spent is
// moved into the trash folder and scheduled for deletion at the next restart; what cannot even be
// scheduled stays where it is. An entry whose identity check fails is never listed, moved,
// scheduled or deleted: it stays in place.
//
// Retirement never fails as a whole: the report tells what became of each entry. The root folder
// itself is examined but never deleted.

#include <span>

#include "txn/fs/budget.h"
#include "txn/sys/file_system.h"
#include "txn/sys/system.h"
#include "txn/tree/tree_report.h"

namespace txn::tree {

// `root` and `trash` are absolute paths without a trailing separator; `excluded` are relative
// paths left untouched with everything below them. The budget is shared by every entry and
// reduced by the time spent.
TreeReport retire_tree(sys::System& system, const sys::Path& root,
                       std::span<const sys::Path> excluded, const sys::Path& trash,
                       fs::TimeBudget& budget);

// Settles the entry at rel below root and, for a folder, everything below it; appends to the
// report.
void retire_entry(sys::System& system, const sys::Path& root, const sys::Path& rel,
                  std::span<const sys::Path> excluded, const sys::Path& trash,
                  fs::TimeBudget& budget, TreeReport& report);

}  // namespace txn::tree
