#pragma once
// Deleting an entry through a handle that was opened for it and checked: the opens for delete
// (no-follow, OPEN_EXISTING) and the delete itself, SetFileInformationByHandle with
// FileDispositionInfoEx and the flags DELETE | POSIX_SEMANTICS | IGNORE_READONLY_ATTRIBUTE, so the
// name goes at once even while other handles that share delete stay open.
//
//   open_directory_for_delete  DELETE, SYNCHRONIZE, FILE_READ_ATTRIBUTES, FILE_LIST_DIRECTORY
//                              share read, write
//   open_file_for_delete       DELETE, SYNCHRONIZE, FILE_READ_ATTRIBUTES  share read, write, delete
//
// The budgeted forms retry the transient errors within the caller's budget (txn/fs/budget.h) and
// reduce it. Their failures keep the Win32 code in the error (an "embedded NUL" has none).

#include <cstdint>
#include <string_view>

#include "common/io_error.h"
#include "txn/fs/budget.h"
#include "txn/sys/file_system.h"
#include "txn/sys/system.h"

namespace txn::fs {

inline constexpr std::uint32_t kPosixDeleteFlags =
    sys::kDispositionDelete | sys::kDispositionPosixSemantics | sys::kDispositionIgnoreReadonly;

common::IoResult<sys::FileHandle> open_directory_for_delete(sys::System& system, TimeBudget& budget,
                                                            std::u16string_view path);
common::IoResult<sys::FileHandle> open_file_for_delete(sys::System& system, TimeBudget& budget,
                                                       std::u16string_view path);

// One attempt, no retry.
common::IoResult<void> delete_by_handle(sys::FileSystem& fs, const sys::FileHandle& handle);

common::IoResult<void> delete_by_handle_with_budget(sys::System& system, TimeBudget& budget,
                                                    const sys::FileHandle& handle);

}  // namespace txn::fs
