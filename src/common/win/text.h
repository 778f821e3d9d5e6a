#pragma once
// UTF-8 text to NUL-terminated wide strings for platform calls, and back.

#include <windows.h>

#include <string>
#include <string_view>

#include "common/io_error.h"

namespace common::win {

// Refuses malformed UTF-8 and an embedded NUL.
IoResult<std::wstring> wide(std::string_view text);
IoResult<std::string> narrow(std::wstring_view text);

// An I/O error with the calling thread's last Windows error.
IoError last_error(std::string_view text, IoErrorKind kind = IoErrorKind::other);
IoError os_error(std::string_view text, DWORD code, IoErrorKind kind = IoErrorKind::other);

}  // namespace common::win
