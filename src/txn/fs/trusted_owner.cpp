/*
 * Accepts a folder only if it can be opened without following links and its id, attributes and
 * owner can all be read, and it then shows a plain directory owned by LocalSystem or
 * Administrators. Any failed call returns its own error.
 */
#include "txn/fs/trusted_owner.h"

#include "txn/fs/errors.h"
#include "txn/fs/stat.h"

namespace txn::fs {

common::IoResult<void> check_trusted_directory_owner(sys::FileSystem& fs,
                                                     std::u16string_view path) {
  auto handle = open_no_follow(fs, path, sys::kReadControl | sys::kFileReadAttributes);
  if (!handle) return common::fail(std::move(handle).error());
  if (auto id = fs.file_id_info(*handle); !id) return common::fail(std::move(id).error());
  auto attributes = fs.attributes(*handle);
  if (!attributes) return common::fail(std::move(attributes).error());
  // Masking both bits and comparing with the directory bit alone refuses a directory that is also
  // a reparse point (both set) as well as a file (neither set).
  if ((*attributes & (sys::kAttributeDirectory | sys::kAttributeReparsePoint)) !=
      sys::kAttributeDirectory) {
    return common::fail(foreign_identity_error());
  }
  auto owner = fs.owner(*handle);
  if (!owner) return common::fail(std::move(owner).error());
  if (*owner != sys::Owner::local_system && *owner != sys::Owner::administrators) {
    return common::fail(foreign_identity_error());
  }
  return {};
}

}  // namespace txn::fs
