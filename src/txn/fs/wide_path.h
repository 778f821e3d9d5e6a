#pragma once
// Path texts on their way to a system call. Paths are the platform's wide strings already; what
// is left to check is that no unit of the path is 0, which would silently cut the
// NUL-terminated text a system call sees.

#include <string>
#include <string_view>

#include "common/io_error.h"

namespace txn::fs {

// The path's units with one terminating NUL; "embedded NUL" (invalid input) when a unit of the
// path itself is 0.
common::IoResult<std::u16string> to_wide_path(std::u16string_view path);

// The same check alone, for the system interface's calls, which append the NUL themselves.
common::IoResult<void> check_wide_path(std::u16string_view path);

}  // namespace txn::fs
