#pragma once
// The volume that holds a path: its mount path, whether it supports what the installer relies on
// (hard links and POSIX unlink and rename), and flushing it so that every change made on it is
// on the disk.

#include <string_view>

#include "common/io_error.h"
#include "txn/sys/file_system.h"

namespace txn::fs {

// GetVolumePathNameW: for a path on drive C, "C:\".
common::IoResult<sys::Path> volume_path_name(sys::FileSystem& fs, std::u16string_view path);

// Opens the volume device "\\.\X:" of the path's drive and flushes it. A mount path without a
// drive letter (a network share) fails with "volume has no drive letter", a surrogate in its
// place with "invalid drive".
common::IoResult<void> flush_volume(sys::FileSystem& fs, std::u16string_view path);

// True exactly when the volume reports both FILE_SUPPORTS_HARD_LINKS and
// FILE_SUPPORTS_POSIX_UNLINK_RENAME; a failing query is its Win32 error, not false.
common::IoResult<bool> volume_is_supported(sys::FileSystem& fs, std::u16string_view path);

}  // namespace txn::fs
