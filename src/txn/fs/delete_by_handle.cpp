/*
 * Opens entries for delete under a shared retry budget and deletes them by setting the POSIX
 * delete disposition on the handle. open_with_budget checks the path inside each attempt. A path
 * rejected there carries no Win32 code, so the retry loop returns it at once.
 */
#include "txn/fs/delete_by_handle.h"

#include "txn/fs/wide_path.h"
#include "txn/sys/clock.h"

namespace txn::fs {

namespace {

// The directory open also asks for FILE_READ_DATA, which for a directory is the right to list it.
constexpr std::uint32_t kDirectoryDeleteAccess =
    sys::kDelete | sys::kSynchronize | sys::kFileReadAttributes | sys::kFileReadData;
constexpr std::uint32_t kFileDeleteAccess =
    sys::kDelete | sys::kSynchronize | sys::kFileReadAttributes;

common::IoResult<sys::FileHandle> open_with_budget(sys::System& system, TimeBudget& budget,
                                                   std::u16string_view path, std::uint32_t access,
                                                   std::uint32_t share) {
  // The budget is rewritten on every return, success included, so a later delete that uses the
  // same budget gets only the remainder.
  return retry_within_budget(system.clock, budget, [&]() -> common::IoResult<sys::FileHandle> {
    if (auto checked = check_wide_path(path); !checked) return common::fail(checked.error());
    return system.files.create_file(sys::Path(path), access, share, sys::kOpenExisting,
                                    sys::kNoFollow);
  });
}

}  // namespace

common::IoResult<sys::FileHandle> open_directory_for_delete(sys::System& system, TimeBudget& budget,
                                                            std::u16string_view path) {
  // Without delete sharing, no other open that asks for DELETE succeeds while this directory
  // handle is held.
  return open_with_budget(system, budget, path, kDirectoryDeleteAccess, sys::kShareReadWrite);
}

common::IoResult<sys::FileHandle> open_file_for_delete(sys::System& system, TimeBudget& budget,
                                                       std::u16string_view path) {
  return open_with_budget(system, budget, path, kFileDeleteAccess, sys::kShareAll);
}

common::IoResult<void> delete_by_handle(sys::FileSystem& fs, const sys::FileHandle& handle) {
  return fs.set_disposition(handle, kPosixDeleteFlags);
}

common::IoResult<void> delete_by_handle_with_budget(sys::System& system, TimeBudget& budget,
                                                    const sys::FileHandle& handle) {
  return retry_within_budget(system.clock, budget,
                             [&] { return delete_by_handle(system.files, handle); });
}

}  // namespace txn::fs
