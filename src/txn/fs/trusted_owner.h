#pragma once
// Whether a path is a real folder (not a reparse point) owned by LocalSystem or by the
// Administrators group: the test for folders the installer writes into without having created
// them (the diagnostics folder) and for older stage folders it is about to sweep.

#include <string_view>

#include "common/io_error.h"
#include "txn/sys/file_system.h"

namespace txn::fs {

// Success, "foreign_identity", or the Win32 error of the open or a query.
common::IoResult<void> check_trusted_directory_owner(sys::FileSystem& fs, std::u16string_view path);

}  // namespace txn::fs
