#pragma once
// Making sure a folder exists: the folder and every missing folder above it are created with the
// default security (inherited from the parent). A folder that another process creates in between
// counts as made; an entry of another kind at one of the names fails with
// ERROR_ALREADY_EXISTS (183).

#include <string_view>

#include "common/io_error.h"
#include "txn/sys/file_system.h"

namespace txn::fs {

common::IoResult<void> create_directories(sys::FileSystem& fs, std::u16string_view path);

}  // namespace txn::fs
