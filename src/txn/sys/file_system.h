#pragma once
// The file system as the installer's portable code reaches it: one method per system call, with
// the Win32 access, share, disposition and flag numbers passed through unchanged, so that the
// code above states exactly what each open asks for and the fake (tests/txn/fake) can model the
// same semantics (file ids, kinds, hard links, reparse points, share modes, rename with and
// without replace, delete by handle, injected errors). Every failure of a call is the Win32
// error of that call (txn::sys::win32_error); the Win32 implementation is win/win_file_system.h.
//
// Paths are the platform's wide strings (UTF-16 code units, not necessarily valid UTF-16) without
// a terminating NUL; the implementation appends one. Callers check for an embedded NUL first
// (txn::fs::to_wide_path).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "txn/sys/owned_handle.h"

namespace txn::sys {

using Path = std::u16string;

// CreateFileW values.
inline constexpr std::uint32_t kFileReadData = 0x0001;  // also FILE_LIST_DIRECTORY
inline constexpr std::uint32_t kFileWriteData = 0x0002;
inline constexpr std::uint32_t kFileAppendData = 0x0004;
inline constexpr std::uint32_t kFileExecute = 0x0020;
inline constexpr std::uint32_t kFileReadAttributes = 0x0080;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;

inline constexpr std::uint32_t kShareRead = 0x1;
inline constexpr std::uint32_t kShareWrite = 0x2;
inline constexpr std::uint32_t kShareDelete = 0x4;
inline constexpr std::uint32_t kShareAll = 0x7;
inline constexpr std::uint32_t kShareReadWrite = 0x3;

inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;

inline constexpr std::uint32_t kFlagBackupSemantics = 0x02000000;
inline constexpr std::uint32_t kFlagOpenReparsePoint = 0x00200000;
// Opens the entry at the path itself: a folder as well as a file, a reparse point as itself.
inline constexpr std::uint32_t kNoFollow = kFlagBackupSemantics | kFlagOpenReparsePoint;

inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;

// SetFileInformationByHandle record flags.
inline constexpr std::uint32_t kDispositionDelete = 0x1;
inline constexpr std::uint32_t kDispositionPosixSemantics = 0x2;
inline constexpr std::uint32_t kDispositionIgnoreReadonly = 0x10;
inline constexpr std::uint32_t kRenameReplaceIfExists = 0x1;
inline constexpr std::uint32_t kRenamePosixSemantics = 0x2;
inline constexpr std::uint32_t kRenameIgnoreReadonly = 0x40;

// MoveFileExW flags.
inline constexpr std::uint32_t kMoveReplaceExisting = 0x1;
inline constexpr std::uint32_t kMoveDelayUntilReboot = 0x4;
inline constexpr std::uint32_t kMoveWriteThrough = 0x8;

// GetVolumeInformationW file-system flags.
inline constexpr std::uint32_t kVolumeSupportsPosixUnlinkRename = 0x400;
inline constexpr std::uint32_t kVolumeSupportsHardLinks = 0x400000;

// FILE_ID_INFO: the volume serial and the 16 id bytes in their stored order.
struct FileIdInfo {
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> id{};
};

// The owner of a file or folder, as far as the installer's trust rules care.
enum class Owner {
  local_system,
  administrators,
  other,
  none,
};

class FileSystem;

// An open file or folder handle, owned: dropping it closes the handle through its file system.
using FileHandle = OwnedHandle<FileSystem>;

// One item of a folder listing: its name, or the error that ended the listing there.
using ListItem = common::IoResult<Path>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // CreateFileW(path, access, share, no security attributes, disposition, flags, no template).
  virtual common::IoResult<FileHandle> create_file(const Path& path, std::uint32_t access,
                                                   std::uint32_t share, std::uint32_t disposition,
                                                   std::uint32_t flags) = 0;
  // GetFileInformationByHandleEx(FileIdInfo).
  virtual common::IoResult<FileIdInfo> file_id_info(const FileHandle& handle) = 0;
  // GetFileInformationByHandleEx(FileBasicInfo): the attributes.
  virtual common::IoResult<std::uint32_t> attributes(const FileHandle& handle) = 0;
  // GetFileInformationByHandleEx(FileStandardInfo): the end of file.
  virtual common::IoResult<std::uint64_t> file_size(const FileHandle& handle) = 0;
  // GetFinalPathNameByHandleW with flags 0 (normalized, drive-letter form, "\\?\" prefix) into a
  // buffer of 32,768 units; a path that does not fit fails with kErrorInsufficientBuffer.
  virtual common::IoResult<Path> final_path(const FileHandle& handle) = 0;
  // SetFileInformationByHandle(FileDispositionInfoEx) with the given flags.
  virtual common::IoResult<void> set_disposition(const FileHandle& handle, std::uint32_t flags) = 0;
  // SetFileInformationByHandle(FileRenameInfoEx): no root directory, a full target path.
  virtual common::IoResult<void> set_rename(const FileHandle& handle, const Path& target,
                                            std::uint32_t flags) = 0;
  // WriteFile until every byte is written; a write that makes no progress fails.
  virtual common::IoResult<void> write_all(const FileHandle& handle,
                                           std::span<const std::uint8_t> bytes) = 0;
  // ReadFile from the current position to the end, refusing more than limit bytes.
  virtual common::IoResult<std::vector<std::uint8_t>> read_all(const FileHandle& handle,
                                                               std::uint64_t limit) = 0;
  // FlushFileBuffers.
  virtual common::IoResult<void> flush(const FileHandle& handle) = 0;
  // GetSecurityInfo(OWNER_SECURITY_INFORMATION) of an open handle, the owner classified.
  virtual common::IoResult<Owner> owner(const FileHandle& handle) = 0;

  // CreateHardLinkW(link, existing, no security attributes).
  virtual common::IoResult<void> create_hard_link(const Path& link, const Path& existing) = 0;
  // MoveFileExW(from, to, flags); no target (nullopt) with kMoveDelayUntilReboot schedules a
  // delete at the next restart.
  virtual common::IoResult<void> move_file(const Path& from, const std::optional<Path>& to,
                                           std::uint32_t flags) = 0;
  // CreateDirectoryW, with a security descriptor in SDDL form when one is given.
  virtual common::IoResult<void> create_directory(const Path& path,
                                                  const std::optional<std::u16string>& sddl) = 0;
  // The folder's entries by path, in the system's order, without "." and "..". The listing
  // cannot be started: the call fails. An item that cannot be read is an error item, and the
  // listing ends with it.
  virtual common::IoResult<std::vector<ListItem>> list_directory(const Path& path) = 0;
  // The same listing through an open folder handle that has FILE_LIST_DIRECTORY
  // (GetFileInformationByHandleEx with FileIdBothDirectoryRestartInfo, then
  // FileIdBothDirectoryInfo): exactly the folder whose identity the caller proved on that handle,
  // and no second open that a handle without delete sharing would refuse.
  virtual common::IoResult<std::vector<ListItem>> list_directory_handle(
      const FileHandle& handle) = 0;

  // GetVolumePathNameW into a buffer of 32,768 units: the mount path (for C:\x, "C:\").
  virtual common::IoResult<Path> volume_path_name(const Path& path) = 0;
  // GetVolumeInformationW of a mount path: the file-system flags only.
  virtual common::IoResult<std::uint32_t> volume_flags(const Path& volume_root) = 0;
  // Opens "\\.\X:" with GENERIC_WRITE, share read and write, and flushes it.
  virtual common::IoResult<void> flush_volume_device(char16_t drive_letter) = 0;

  // GetFullPathNameW.
  virtual common::IoResult<Path> full_path(const Path& path) = 0;

 protected:
  friend class OwnedHandle<FileSystem>;
  // Closes a handle this file system gave out.
  virtual void close(std::uintptr_t value) = 0;
};

}  // namespace txn::sys
