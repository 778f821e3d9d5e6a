/*
 * Renames an open entry to a full target path: the target is refused if it holds a NUL unit or is
 * too long, then the rename flags are built and the rename goes through the file system interface.
 */
#include "txn/fs/rename_by_handle.h"

#include "txn/fs/errors.h"
#include "txn/fs/wide_path.h"

namespace txn::fs {

common::IoResult<void> rename_by_handle(sys::FileSystem& fs, const sys::FileHandle& handle,
                                        std::u16string_view target, bool replace) {
  auto wide = to_wide_path(target);
  if (!wide) return common::fail(std::move(wide).error());
  // The size includes the terminating NUL that to_wide_path appended, so a 32,767-unit target
  // measures 32,768 and fails.
  if (wide->size() > kMaxRenameTargetUnits) {
    return common::fail(common::io_error(common::IoErrorKind::invalid_input, kPathTooLong));
  }
  std::uint32_t flags = sys::kRenamePosixSemantics | sys::kRenameIgnoreReadonly;
  if (replace) flags |= sys::kRenameReplaceIfExists;
  return fs.set_rename(handle, sys::Path(target), flags);
}

}  // namespace txn::fs
