/*
 * Maps an existing entry's attribute bits to its kind; a folder that is also a reparse point
 * counts as reparse.
 */
#include "txn/fs/entry_state.h"

#include "txn/sys/file_system.h"

namespace txn::fs {

EntryKind kind_of_attributes(std::uint32_t attributes) {
  if ((attributes & sys::kAttributeReparsePoint) != 0) return EntryKind::reparse;
  if ((attributes & sys::kAttributeDirectory) != 0) return EntryKind::directory;
  return EntryKind::file;
}

}  // namespace txn::fs
