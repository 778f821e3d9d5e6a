#pragma once
// Creating a folder of the installer's own (the root, the stage's working folders) with the
// installer's security descriptor: owner and group Administrators, and a protected DACL that
// grants full access to LocalSystem and Administrators and read and execute to built-in Users,
// inherited by sub-folders and files. An existing folder is a failure like any other (183), and
// its security stays as it was.

#include <string_view>

#include "common/io_error.h"
#include "txn/sys/file_system.h"

namespace txn::engine {

inline constexpr std::u16string_view kInstallerFolderSddl =
    u"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";

common::IoResult<void> create_dir_with_acl(sys::FileSystem& fs, std::u16string_view path);

}  // namespace txn::engine
