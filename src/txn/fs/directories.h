#pragma once
// Making sure a folder exists: the folder and every missing folder above it are created with
// Administrators as owner and group and the access list inherited from the parent. The owner is
// named because the default one is the administrator's own account under the policy "Default
// owner for objects created by members of the Administrators group: Object creator", and the
// trust rules (the service's, and the installer's own) refuse folders of any other owner. A folder
// that another process creates in between counts as made; an entry of another kind at one of the
// names fails with ERROR_ALREADY_EXISTS (183).

#include <string_view>

#include "common/io_error.h"
#include "txn/sys/file_system.h"

namespace txn::fs {

// Owner and group Administrators, and no access list of its own: CreateDirectoryW then gives the
// folder the entries its parent passes on, as it does without a descriptor.
inline constexpr std::u16string_view kAdministratorsOwnedSddl = u"O:BAG:BA";

common::IoResult<void> create_directories(sys::FileSystem& fs, std::u16string_view path);

}  // namespace txn::fs
