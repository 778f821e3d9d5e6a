/*
 * Writes whole files through a temporary: it is created new without following reparse points,
 * written and flushed, then moved over the target. A create refused because the name is taken
 * leads to one removal of the entry there and one retry.
 */
#include "txn/fs/durable_write.h"

#include "txn/fs/delete_by_handle.h"
#include "txn/fs/identity.h"
#include "txn/fs/stat.h"
#include "txn/fs/wide_path.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {

namespace {

common::IoResult<sys::FileHandle> create_new(sys::FileSystem& fs, const sys::Path& temporary) {
  return fs.create_file(temporary, sys::kGenericWrite, sys::kShareAll, sys::kCreateNew,
                        sys::kFlagOpenReparsePoint);
}

// Either code counts as an occupied name; create_temporary returns every other create failure
// unchanged.
bool exists_error(const common::IoError& error) {
  const auto code = sys::win32_code(error);
  return code == sys::kErrorFileExists || code == sys::kErrorAlreadyExists;
}

// Removes a file or reparse point left at the temporary's name; `original` is the create's
// failure, returned when the entry there is a folder.
common::IoResult<void> remove_stale(sys::FileSystem& fs, const sys::Path& temporary,
                                    const common::IoError& original) {
  auto state = stat_no_follow(fs, temporary);
  if (!state) return common::fail(std::move(state).error());
  if (state->kind == EntryKind::missing) return {};
  if (state->kind == EntryKind::directory) return common::fail(original);
  // The entry is opened with delete and attribute-read rights and checked for kind, id and final
  // path against the stat. This way a name swapped between the stat and the open is not deleted.
  auto handle = open_no_follow(fs, temporary, sys::kDelete | sys::kFileReadAttributes);
  if (!handle) return common::fail(std::move(handle).error());
  if (auto verified = verify_handle_identity(fs, *handle, *state, temporary); !verified) {
    return verified;
  }
  return delete_by_handle(fs, *handle);
}

common::IoResult<sys::FileHandle> create_temporary(sys::FileSystem& fs,
                                                   const sys::Path& temporary) {
  auto created = create_new(fs, temporary);
  // Only an occupied-name failure leads to cleanup. The single retry means a name refilled in
  // between fails with the second create's error.
  if (created || !exists_error(created.error())) return created;
  if (auto removed = remove_stale(fs, temporary, created.error()); !removed) {
    return common::fail(std::move(removed).error());
  }
  return create_new(fs, temporary);
}

}  // namespace

common::IoResult<void> write_file_durably_via(sys::FileSystem& fs, std::u16string_view path,
                                              std::u16string_view temporary,
                                              std::span<const std::uint8_t> bytes) {
  if (auto checked = check_wide_path(path); !checked) return checked;
  if (auto checked = check_wide_path(temporary); !checked) return checked;
  const sys::Path temporary_path(temporary);
  {
    auto handle = create_temporary(fs, temporary_path);
    if (!handle) return common::fail(std::move(handle).error());
    if (auto written = fs.write_all(*handle, bytes); !written) return written;
    if (auto flushed = fs.flush(*handle); !flushed) return flushed;
  }
  return fs.move_file(temporary_path, sys::Path(path),
                      sys::kMoveReplaceExisting | sys::kMoveWriteThrough);
}

common::IoResult<void> write_file_durably(sys::FileSystem& fs, std::u16string_view path,
                                          std::span<const std::uint8_t> bytes) {
  // For example, C:\data\state.json is written through C:\data\state.json.tmp.
  sys::Path temporary(path);
  temporary.append(u".tmp");
  return write_file_durably_via(fs, path, temporary, bytes);
}

}  // namespace txn::fs
