#pragma once
// Accepting an open handle only when it is the entry the caller expects: the same kind, for a
// file or reparse point the same file id, and a final path equal to the expected path. The final
// path (GetFinalPathNameByHandleW, normalized, drive-letter form) and the expected path are
// compared after a leading "\\?\" is taken off each, unit for unit with only the ASCII capitals
// folded, so C:\Root\X and \\?\C:\Root\X both match \\?\C:\root\x, while C:\Root\X\ (a trailing
// separator) or a name differing in the case of a non-ASCII letter do not. A folder's id is not
// compared: callers that know it compare it before they call.

#include <string_view>

#include "common/io_error.h"
#include "txn/fs/entry_state.h"
#include "txn/sys/file_system.h"

namespace txn::fs {

// Success, "foreign_identity", "final path too long", "embedded NUL" or the Win32 error of a
// query.
common::IoResult<void> verify_handle_identity(sys::FileSystem& fs, const sys::FileHandle& handle,
                                              const EntryState& expected,
                                              std::u16string_view expected_path);

// The comparison of a final path with an expected path (without NULs) described above.
bool final_path_matches(std::u16string_view final_path, std::u16string_view expected_path);

}  // namespace txn::fs
