/*
 * Makes sure a folder exists by creating each missing ancestor first, then the folder itself. Each
 * level is checked without following reparse points, and a folder already standing counts as done.
 */
#include "txn/fs/directories.h"

#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {

namespace {

bool is_folder(sys::FileSystem& fs, std::u16string_view path) {
  auto state = stat_no_follow(fs, path);
  return state && state->kind == EntryKind::directory;
}

}  // namespace

common::IoResult<void> create_directories(sys::FileSystem& fs, std::u16string_view path) {
  auto state = stat_no_follow(fs, path);
  if (!state) return common::fail(std::move(state).error());
  // An existing folder ends the recursion, so the climb stops at the first ancestor that stands.
  if (state->kind == EntryKind::directory) return {};
  if (state->kind != EntryKind::missing) {
    return common::fail(sys::win32_error(sys::kErrorAlreadyExists));
  }
  // Recursing into the parent before creating the child makes sure ancestors exist first. The
  // empty and self-equal checks stop the climb at a relative single name, and parent_path returns
  // none at a root.
  if (const auto parent = parent_path(path); parent && !parent->empty() && *parent != path) {
    if (auto made = create_directories(fs, *parent); !made) return made;
  }
  auto created = fs.create_directory(sys::Path(path), std::u16string(kAdministratorsOwnedSddl));
  // Made by someone else in between: what counts is that a folder stands there now.
  if (!created && sys::win32_code(created.error()) == sys::kErrorAlreadyExists &&
      is_folder(fs, path)) {
    return {};
  }
  return created;
}

}  // namespace txn::fs
