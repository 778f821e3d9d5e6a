/*
 * Creates a hard link, then stats the new name without following it to confirm a file with the
 * expected id. On a mismatch, the entry found at the link name is verified against its own handle,
 * deleted by handle, and the call fails.
 */
#include "txn/fs/hard_link.h"

#include "txn/fs/delete_by_handle.h"
#include "txn/fs/errors.h"
#include "txn/fs/identity.h"
#include "txn/fs/stat.h"
#include "txn/fs/wide_path.h"

namespace txn::fs {

common::IoResult<void> create_hard_link_checked(sys::FileSystem& fs, std::u16string_view existing,
                                                std::u16string_view link, const FileId& expected) {
  if (auto checked = check_wide_path(existing); !checked) return checked;
  if (auto checked = check_wide_path(link); !checked) return checked;
  if (auto created = fs.create_hard_link(sys::Path(link), sys::Path(existing)); !created) {
    return created;
  }
  // A failed read counts as a mismatch.
  auto state = stat_no_follow(fs, link);
  if (state && *state == EntryState::file(expected)) return {};

  auto handle = open_no_follow(fs, link, sys::kDelete | sys::kFileReadAttributes);
  if (!handle) return common::fail(std::move(handle).error());
  // The handle's own state becomes the expectation here. The check therefore only confirms that
  // the handle still sits at the link path before it is deleted.
  auto actual = entry_state_of_handle(fs, *handle);
  if (!actual) return common::fail(std::move(actual).error());
  if (auto verified = verify_handle_identity(fs, *handle, *actual, link); !verified) {
    return verified;
  }
  if (auto deleted = delete_by_handle(fs, *handle); !deleted) return deleted;
  return common::fail(foreign_identity_error());
}

}  // namespace txn::fs
