#pragma once
// The file system interface over Win32: each method is the one call its declaration names, with
// its failure turned into txn::sys::win32_error. The Wine test profile substitutes the classic
// rename and delete information classes, the volume support flags, the volume flush and the
// final path's last name (common/win/wine_test_profile.h); the release build makes the calls as
// declared.

#include "txn/sys/file_system.h"
#if defined(ZELVOR_WINE_TEST_PROFILE)
#include "txn/sys/opened_names.h"
#endif

namespace txn::sys {

class WinFileSystem final : public FileSystem {
 public:
  common::IoResult<FileHandle> create_file(const Path& path, std::uint32_t access,
                                           std::uint32_t share, std::uint32_t disposition,
                                           std::uint32_t flags) override;
  common::IoResult<FileIdInfo> file_id_info(const FileHandle& handle) override;
  common::IoResult<std::uint32_t> attributes(const FileHandle& handle) override;
  common::IoResult<std::uint64_t> file_size(const FileHandle& handle) override;
  common::IoResult<Path> final_path(const FileHandle& handle) override;
  common::IoResult<void> set_disposition(const FileHandle& handle, std::uint32_t flags) override;
  common::IoResult<void> set_rename(const FileHandle& handle, const Path& target,
                                    std::uint32_t flags) override;
  common::IoResult<void> write_all(const FileHandle& handle,
                                   std::span<const std::uint8_t> bytes) override;
  common::IoResult<std::vector<std::uint8_t>> read_all(const FileHandle& handle,
                                                       std::uint64_t limit) override;
  common::IoResult<void> flush(const FileHandle& handle) override;
  common::IoResult<Owner> owner(const FileHandle& handle) override;
  common::IoResult<void> create_hard_link(const Path& link, const Path& existing) override;
  common::IoResult<void> move_file(const Path& from, const std::optional<Path>& to,
                                   std::uint32_t flags) override;
  common::IoResult<void> create_directory(const Path& path,
                                          const std::optional<std::u16string>& sddl) override;
  common::IoResult<std::vector<ListItem>> list_directory(const Path& path) override;
  common::IoResult<std::vector<ListItem>> list_directory_handle(const FileHandle& handle) override;
  common::IoResult<Path> volume_path_name(const Path& path) override;
  common::IoResult<std::uint32_t> volume_flags(const Path& volume_root) override;
  common::IoResult<void> flush_volume_device(char16_t drive_letter) override;
  common::IoResult<Path> full_path(const Path& path) override;

 protected:
  void close(std::uintptr_t value) override;

 private:
#if defined(ZELVOR_WINE_TEST_PROFILE)
  // The Wine test profile's memory of the names handles reached their entries by (see
  // final_path); the release build has none.
  OpenedNames opened_names_;
#endif
};

}  // namespace txn::sys
