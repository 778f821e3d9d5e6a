/*
 * Checks the wide path, then creates the folder with the installer's fixed security descriptor,
 * passing on the failure of either step.
 */
#include "txn/engine/create_dir_with_acl.h"

#include "txn/fs/wide_path.h"

namespace txn::engine {

common::IoResult<void> create_dir_with_acl(sys::FileSystem& fs, std::u16string_view path) {
  if (auto checked = fs::check_wide_path(path); !checked) return checked;
  return fs.create_directory(sys::Path(path), std::u16string(kInstallerFolderSddl));
}

}  // namespace txn::engine
