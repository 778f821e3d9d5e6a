#pragma once
// Whether two open handles are the same file, and the normalised path of an open handle. Every
// failure is "service_identity_rejected".

#include <windows.h>

#include <string>

#include "common/io_error.h"

namespace managed_v3::identity {

// GetFinalPathNameByHandleW with flags 0 (normalised, drive-letter volume name) into a buffer of
// 32768 units; a result of 1 to 32767 units is the path.
common::IoResult<std::wstring> final_path_of_handle(HANDLE handle);

// Equal volume serial numbers and file indexes.
common::IoResult<bool> same_file(HANDLE first, HANDLE second);

// GetFileInformationByHandle, refused as above when it fails.
common::IoResult<BY_HANDLE_FILE_INFORMATION> file_information_of(HANDLE handle);

}  // namespace managed_v3::identity
