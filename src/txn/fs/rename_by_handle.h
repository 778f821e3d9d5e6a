#pragma once
// Renaming an open, checked entry to a full target path: SetFileInformationByHandle with
// FileRenameInfoEx, no root handle, flags POSIX_SEMANTICS | IGNORE_READONLY_ATTRIBUTE and, when
// asked, REPLACE_IF_EXISTS. A target of 32,767 units or more fails with "path too long" before
// the call.

#include <cstdint>
#include <string_view>

#include "common/io_error.h"
#include "txn/sys/file_system.h"

namespace txn::fs {

// The longest target, its NUL included, that the rename record takes.
inline constexpr std::size_t kMaxRenameTargetUnits = 32767;

common::IoResult<void> rename_by_handle(sys::FileSystem& fs, const sys::FileHandle& handle,
                                        std::u16string_view target, bool replace);

}  // namespace txn::fs
