#pragma once
// Creating a hard link and proving that the new name carries the expected file id. When the link
// turns out to name another entry (the path was swapped between the create and the check), the
// entry at the link path is opened without following reparse points, checked to be the entry at
// that path, and deleted by handle; the call then fails with "foreign_identity".

#include <string_view>

#include "common/io_error.h"
#include "txn/fs/file_id.h"
#include "txn/sys/file_system.h"

namespace txn::fs {

// CreateHardLinkW(link, existing). A link path that already exists fails with the create's
// Win32 error (183) and nothing is deleted.
common::IoResult<void> create_hard_link_checked(sys::FileSystem& fs, std::u16string_view existing,
                                                std::u16string_view link, const FileId& expected);

}  // namespace txn::fs
