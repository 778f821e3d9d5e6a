#pragma once
// Opening and examining entries without following reparse points: every open here uses
// CreateFileW with OPEN_EXISTING and FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
// so a folder opens as well as a file and a link planted in the tree is seen as itself.
//
//   stat_no_follow     FILE_READ_ATTRIBUTES                  share read, write, delete
//   open_no_follow     as the caller asks                    share read, write, delete
//   open_for_identity  FILE_READ_ATTRIBUTES, FILE_READ_DATA  share read, write
//
// A path that does not exist, or whose parent folder does not exist (Win32 2 or 3), is Missing;
// every other failure is an error, never Missing.

#include <cstdint>
#include <string_view>

#include "common/io_error.h"
#include "txn/fs/entry_state.h"
#include "txn/sys/file_system.h"

namespace txn::fs {

common::IoResult<EntryState> stat_no_follow(sys::FileSystem& fs, std::u16string_view path);

// The state of `relative` below the folder `base`, every intermediate component a real folder:
// a component that is a file, a reparse point or missing makes the whole path Missing without
// looking further. Separators are '\' and '/'; runs of them and inner "." components are
// skipped. Fails with "empty relative path" when nothing is left, and with "invalid relative
// path" for a root, a drive or device prefix, a leading "." or any "..".
common::IoResult<EntryState> stat_relative(sys::FileSystem& fs, std::u16string_view base,
                                           std::u16string_view relative);

// FileIdInfo of an open handle.
common::IoResult<FileId> file_id_of_handle(sys::FileSystem& fs, const sys::FileHandle& handle);

// FileIdInfo and FileBasicInfo of an open handle: its kind and id.
common::IoResult<EntryState> entry_state_of_handle(sys::FileSystem& fs,
                                                   const sys::FileHandle& handle);

common::IoResult<sys::FileHandle> open_no_follow(sys::FileSystem& fs, std::u16string_view path,
                                                 std::uint32_t access);

// A handle suited to reading identity and listing a folder.
common::IoResult<sys::FileHandle> open_for_identity(sys::FileSystem& fs, std::u16string_view path);

}  // namespace txn::fs
