#pragma once
// QueryFullProcessImageNameW(flags 0) of an open process into a zeroed buffer of 32,768 units,
// for the installer's process lookups.

#include <windows.h>

#include "common/io_error.h"
#include "txn/sys/file_system.h"

namespace txn::sys {

// The image path, or the call's Windows error.
common::IoResult<Path> query_image_path(HANDLE process);

}  // namespace txn::sys
