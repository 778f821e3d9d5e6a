/*
 * Implements the file system interface with direct Win32 calls, turning each failed call into
 * win32_error of its last error or returned status. Handle queries go through the query template
 * and setters through set_information. Listings by handle go through walk_folder_records, which
 * checks each record's bounds before the visitor sees it. Under the Wine test profile,
 * create_file, set_rename, move_file and close keep opened_names_ current so final_path can decide
 * whether to restore a last name from the parent folder's listing. Several methods also consult
 * wine_test_profile switches outside the #if blocks.
 */
#include "txn/sys/win/win_file_system.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "common/win/handles.h"
#include "common/win/wine_test_profile.h"
#include "txn/sys/win/wide.h"
#include "txn/sys/win32_error.h"

namespace txn::sys {

namespace {

// Capacity in UTF-16 units for final_path and volume_path_name; final_path treats an answer of
// this length or more as not fitting.
constexpr DWORD kPathBufferUnits = 32768;
// Size of the zeroed buffer set_rename builds its record in. A target whose header, name and
// terminating NUL together exceed it is refused before any call is made.
constexpr std::size_t kRenameRecordBytes = 65560;

// The POSIX information classes of Windows 10 1607 and later, and the disposition record; the
// SDK shows them only to builds for that version and later.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
// The Ex classes are cast from their numbers because the SDK may hide the enumerators;
// set_disposition and set_rename choose them whenever the profile does not ask for the classic
// classes.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
// The kFileDispositionInfoEx record holds one flags word, filled straight from set_disposition's
// flags.
struct DispositionInfoEx {
  DWORD Flags;
};

// FileHandle keeps the HANDLE as an integer value; this casts it back for each Win32 call.
HANDLE native(const FileHandle& handle) {
  return reinterpret_cast<HANDLE>(handle.value());
}

common::IoError last_win32_error() {
  return win32_error(::GetLastError());
}

// Reads one information class into a value-initialized Info, passing the whole struct's size. It
// is used here for the fixed-size classes FILE_ID_INFO, FILE_BASIC_INFO and FILE_STANDARD_INFO.
template <class Info>
common::IoResult<Info> query(const FileHandle& handle, FILE_INFO_BY_HANDLE_CLASS info_class) {
  Info info{};
  if (!::GetFileInformationByHandleEx(native(handle), info_class, &info, sizeof info)) {
    return common::fail(last_win32_error());
  }
  return info;
}

// Hands a caller-built record of `size` bytes to SetFileInformationByHandle. The record must
// follow the layout info_class expects.
common::IoResult<void> set_information(const FileHandle& handle,
                                       FILE_INFO_BY_HANDLE_CLASS info_class, void* record,
                                       DWORD size) {
  if (!::SetFileInformationByHandle(native(handle), info_class, record, size)) {
    return common::fail(last_win32_error());
  }
  return {};
}

// The name in a folder record of FileIdBothDirectoryInfo.
std::u16string_view record_name(const FILE_ID_BOTH_DIR_INFO& record) {
  // FileNameLength counts bytes and the name has no NUL, so the view is the byte count over two
  // units long; for example, a 10-byte name gives 5 units.
  return {reinterpret_cast<const char16_t*>(record.FileName),
          record.FileNameLength / sizeof(WCHAR)};
}

// How a walk over a folder's records ended: the listing done or stopped by the visitor, a call
// that failed (with its error, and whether it was the first), or a record that does not lie
// inside what the call filled.
struct FolderWalk {
  // `stopped` comes only from the visitor returning false. `bad_record` always carries
  // ERROR_INVALID_DATA.
  enum class End { finished, stopped, call_failed, bad_record };
  End end = End::finished;
  DWORD error = 0;
  // True when the failing call was the opening restart call, so nothing was visited yet;
  // list_directory_handle then fails the whole listing.
  bool first_call = false;
};

// Visits every record of the folder's listing (FileIdBothDirectoryInfo, 64 KiB of records per
// call) with its name; `visit` returns false to stop.
template <class Visit>
FolderWalk walk_folder_records(HANDLE folder, Visit&& visit) {
  // Aligned for the 8-byte fields the records hold.
  std::vector<std::uint64_t> buffer(8192);
  // 8192 eight-byte words make 65,536 bytes offered to each call.
  const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  // The first call uses the Restart class so the listing starts at the folder's beginning even if
  // this handle was listed before. Every later call continues with FileIdBothDirectoryInfo.
  FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder, info_class, buffer.data(), bytes)) {
      const DWORD error = ::GetLastError();
      // ERROR_NO_MORE_FILES is the listing's normal end, on any call, and yields End::finished.
      if (error == ERROR_NO_MORE_FILES) return {};
      return {FolderWalk::End::call_failed, error, info_class == FileIdBothDirectoryRestartInfo};
    }
    info_class = FileIdBothDirectoryInfo;
    const auto* base = reinterpret_cast<const std::byte*>(buffer.data());
    // The name starts at this offset inside each record; the bounds test below covers the header
    // up to it and the name after it.
    constexpr std::size_t kNameOffset = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
    for (std::size_t offset = 0;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + offset);
      // A record must lie inside what the call filled, its name included.
      if (offset + kNameOffset > bytes || record->FileNameLength > bytes - offset - kNameOffset) {
        return {FolderWalk::End::bad_record, ERROR_INVALID_DATA, false};
      }
      if (!visit(*record, record_name(*record))) return {FolderWalk::End::stopped};
      // A NextEntryOffset of 0 marks the last record in this call's buffer; the outer loop then
      // asks for the next batch.
      if (record->NextEntryOffset == 0) break;
      // The advanced offset is not trusted yet; the bounds test at the top of the inner loop
      // checks it before the record is read.
      offset += record->NextEntryOffset;
    }
  }
}

#if defined(ZELVOR_WINE_TEST_PROFILE)
// True for a name ending in '.' or ' '; an empty name is false, so the trimming loop stops at an
// empty view.
bool ends_in_dot_or_space(std::u16string_view name) {
  return !name.empty() && (name.back() == u'.' || name.back() == u' ');
}

// The final path with its last name as the parent folder lists it (see the Wine test profile's
// restores_final_name_ends): the record with the handle's file index whose name, without its
// trailing dots and spaces, is the reported one. The reported path stands whenever the folder
// cannot be listed, the entry is listed under the reported name itself, or no record fits.
Path with_listed_name_end(const FileHandle& handle, Path reported) {
  // With no backslash, or only one at the very end, there is no last name to compare, so the
  // reported path stands.
  const std::size_t separator = reported.rfind(u'\\');
  if (separator == Path::npos || separator + 1 == reported.size()) return reported;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(native(handle), &info)) return reported;
  // The file index joins the high and low halves for comparison with each record's FileId; for
  // example, high 1 and low 2 give 0x100000002.
  const LONGLONG index = static_cast<LONGLONG>((static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) |
                                               info.nFileIndexLow);
  const Path parent = reported.substr(0, separator);
  const std::u16string_view name = std::u16string_view(reported).substr(separator + 1);
  // The parent is opened for listing only, with full sharing. Backup semantics let a folder be
  // opened, and a reparse point at the parent is opened itself rather than followed.
  common::win::UniqueHandle folder(
      ::CreateFileW(wide(parent), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // If the parent cannot be opened, the reported path is returned unchanged rather than an error.
  if (!folder) return reported;
  std::optional<Path> restored;
  const FolderWalk walk = walk_folder_records(
      folder.get(), [&](const FILE_ID_BOTH_DIR_INFO& record, std::u16string_view listed) {
        // Records with another file index belong to other entries and are skipped.
        if (record.FileId.QuadPart != index) return true;
        // The entry is listed under exactly the reported name, so nothing was dropped; stopping
        // here makes the function keep the reported path.
        if (listed == name) return false;
        std::u16string_view trimmed = listed;
        while (ends_in_dot_or_space(trimmed)) trimmed.remove_suffix(1);
        // Only the first record whose trimmed name matches is kept. For example, a reported `name`
        // with a listed `name..` restores parent plus `\name..`.
        if (trimmed == name && !restored) restored = parent + u'\\' + Path(listed);
        return true;
      });
  // Listed under the reported name itself, or a listing that cannot be trusted.
  if (walk.end == FolderWalk::End::stopped || walk.end == FolderWalk::End::bad_record) {
    // A walk stopped this way means the entry was listed under the reported name itself, or its
    // records could not be read safely; either way the reported path is kept.
    return reported;
  }
  // A finished walk, or one ended by a failed call, uses the restored path when a record matched,
  // else the reported path.
  return restored.value_or(std::move(reported));
}
#endif

// Builds the local machine's well-known SID of `type` (no domain SID) and compares it with `sid`.
// A failure to build the SID counts as no match.
bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE] = {};
  DWORD size = sizeof buffer;
  if (!::CreateWellKnownSid(type, nullptr, buffer, &size)) return false;
  return ::EqualSid(sid, buffer) != FALSE;
}

}  // namespace

// CreateFileW fails with INVALID_HANDLE_VALUE, not null. Under the Wine test profile, the path and
// flags used to open the handle are recorded against its value for final_path.
common::IoResult<FileHandle> WinFileSystem::create_file(const Path& path, std::uint32_t access,
                                                        std::uint32_t share,
                                                        std::uint32_t disposition,
                                                        std::uint32_t flags) {
  HANDLE handle = ::CreateFileW(wide(path), access, share, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return common::fail(last_win32_error());
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
#if defined(ZELVOR_WINE_TEST_PROFILE)
  opened_names_.opened(value, path, flags);
#endif
  return FileHandle(this, value);
}

common::IoResult<FileIdInfo> WinFileSystem::file_id_info(const FileHandle& handle) {
  auto info = query<FILE_ID_INFO>(handle, ::FileIdInfo);
  if (!info) return common::fail(std::move(info).error());
  FileIdInfo out;
  out.volume_serial = info->VolumeSerialNumber;
  // Copies out.id.size() bytes from the start of FILE_ID_128's identifier; the volume serial comes
  // from the same query, so the pair is read from one answer.
  std::memcpy(out.id.data(), info->FileId.Identifier, out.id.size());
  return out;
}

common::IoResult<std::uint32_t> WinFileSystem::attributes(const FileHandle& handle) {
  auto info = query<FILE_BASIC_INFO>(handle, FileBasicInfo);
  if (!info) return common::fail(std::move(info).error());
  return static_cast<std::uint32_t>(info->FileAttributes);
}

common::IoResult<std::uint64_t> WinFileSystem::file_size(const FileHandle& handle) {
  auto info = query<FILE_STANDARD_INFO>(handle, FileStandardInfo);
  if (!info) return common::fail(std::move(info).error());
  // EndOfFile is the logical size in bytes, not the space allocated on disk.
  return static_cast<std::uint64_t>(info->EndOfFile.QuadPart);
}

common::IoResult<Path> WinFileSystem::final_path(const FileHandle& handle) {
  std::u16string buffer(kPathBufferUnits, u'\0');
  // With flags 0 the call returns the length without the NUL on success, or the size needed with
  // the NUL when the buffer is too small. Any length at or above the capacity therefore means the
  // path did not fit.
  const DWORD length =
      ::GetFinalPathNameByHandleW(native(handle), wide_buffer(buffer), kPathBufferUnits, 0);
  if (length == 0) return common::fail(last_win32_error());
  if (length >= kPathBufferUnits) return common::fail(win32_error(kErrorInsufficientBuffer));
  // Cuts the string to the returned length, removing the NULs left over from the fill.
  buffer.resize(length);
#if defined(ZELVOR_WINE_TEST_PROFILE)
  // Wine dropped nothing when the handle reached its entry by the reported last name; only
  // otherwise is the parent folder listed.
  if (common::win::wine_test_profile::restores_final_name_ends() &&
      !opened_names_.confirms(handle.value(), buffer)) {
    // When opened_names_ cannot confirm that the handle reached its entry by this last name, the
    // name is looked up in the parent's listing. Every failure there falls back to the reported
    // path, never to an error.
    return with_listed_name_end(handle, std::move(buffer));
  }
#endif
  return buffer;
}

common::IoResult<void> WinFileSystem::set_disposition(const FileHandle& handle,
                                                      std::uint32_t flags) {
  // The classic record has only a delete boolean, so every disposition flag other than
  // kDispositionDelete is dropped.
  if (common::win::wine_test_profile::uses_classic_disposition_class()) {
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = (flags & kDispositionDelete) != 0;
    return set_information(handle, FileDispositionInfo, &classic, sizeof classic);
  }
  // The Ex class takes the caller's flags word unchanged.
  DispositionInfoEx record{flags};
  return set_information(handle, kFileDispositionInfoEx, &record, sizeof record);
}

common::IoResult<void> WinFileSystem::set_rename(const FileHandle& handle, const Path& target,
                                                 std::uint32_t flags) {
  const std::size_t name_bytes = target.size() * sizeof(char16_t);
  const std::size_t name_offset = offsetof(FILE_RENAME_INFO, FileName);
  // For example, a 100-unit target needs name_offset plus 200 name bytes plus 2 for the NUL; if
  // that sum exceeds kRenameRecordBytes, the call fails with kErrorInvalidParameter.
  if (name_offset + name_bytes + sizeof(char16_t) > kRenameRecordBytes) {
    return common::fail(win32_error(kErrorInvalidParameter));
  }
  // FILE_RENAME_INFO: a 32-bit Flags word (ReplaceIfExists in the classic class), no root
  // handle, the name's length in bytes and its units; zeroed so the name ends in a NUL.
  std::vector<std::byte> record(kRenameRecordBytes);
  const bool classic = common::win::wine_test_profile::uses_classic_rename_class();
  // In the classic record the first word is ReplaceIfExists, so only kRenameReplaceIfExists
  // survives; the Ex class receives all flags.
  const DWORD flags_word = classic ? (flags & kRenameReplaceIfExists) : flags;
  const DWORD length = static_cast<DWORD>(name_bytes);
  // The record is written through memcpy at the struct's own offsets, so no FILE_RENAME_INFO
  // object is formed over the byte buffer.
  std::memcpy(record.data(), &flags_word, sizeof flags_word);
  std::memcpy(record.data() + offsetof(FILE_RENAME_INFO, FileNameLength), &length, sizeof length);
  std::memcpy(record.data() + name_offset, target.data(), name_bytes);
#if defined(ZELVOR_WINE_TEST_PROFILE)
  // Wine's final path of every other handle to this entry keeps the old name: from the moment the
  // rename may happen, no remembered name stands but the one this handle gets.
  opened_names_.forget_all();
#endif
  // The size given excludes the NUL, matching FileNameLength. The zeroed buffer still holds a NUL
  // right after the name.
  auto renamed = set_information(handle, classic ? FileRenameInfo : kFileRenameInfoEx,
                                 record.data(), static_cast<DWORD>(name_offset + name_bytes));
#if defined(ZELVOR_WINE_TEST_PROFILE)
  // After success only this handle's new name is remembered. After failure, nothing is remembered,
  // because the rename's effect is unknown.
  if (renamed) {
    opened_names_.renamed(handle.value(), target);
  } else {
    opened_names_.forget_all();
  }
#endif
  return renamed;
}

common::IoResult<void> WinFileSystem::write_all(const FileHandle& handle,
                                                std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so writes go in pieces of at most 0x40000000 bytes (1 GiB).
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(native(handle), bytes.data(), chunk, &written, nullptr)) {
      return common::fail(last_win32_error());
    }
    // A call that succeeds but writes nothing would loop forever, so it is reported as
    // kErrorWriteFault.
    if (written == 0) return common::fail(win32_error(kErrorWriteFault));
    // A partial write moves the span past the bytes written, and the loop retries the rest.
    bytes = bytes.subspan(written);
  }
  return {};
}

common::IoResult<std::vector<std::uint8_t>> WinFileSystem::read_all(const FileHandle& handle,
                                                                    std::uint64_t limit) {
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(native(handle), buffer, sizeof buffer, &read, nullptr)) {
      return common::fail(last_win32_error());
    }
    // A successful read of zero bytes is end of file; the bytes gathered so far are returned, and
    // an empty file gives an empty vector.
    if (read == 0) return out;
    // The limit is checked before appending. For example, with a limit of 100,000 and 65,536 bytes
    // already read, a second full 65,536-byte read fails with kErrorFileTooLarge; a file of
    // exactly `limit` bytes succeeds.
    if (out.size() + read > limit) return common::fail(win32_error(kErrorFileTooLarge));
    out.insert(out.end(), buffer, buffer + read);
  }
}

common::IoResult<void> WinFileSystem::flush(const FileHandle& handle) {
  if (!::FlushFileBuffers(native(handle))) return common::fail(last_win32_error());
  return {};
}

// `owner` points into the descriptor that descriptor.put() receives, so the SID is only used while
// `descriptor` is alive in this scope.
common::IoResult<Owner> WinFileSystem::owner(const FileHandle& handle) {
  PSID owner = nullptr;
  common::win::LocalMemory<void> descriptor;
  const DWORD status = ::GetSecurityInfo(native(handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, descriptor.put());
  if (status != ERROR_SUCCESS) return common::fail(win32_error(status));
  // A descriptor with no owner SID gives Owner::none rather than an error.
  if (owner == nullptr) return Owner::none;
  if (is_well_known(owner, WinLocalSystemSid)) return Owner::local_system;
  if (is_well_known(owner, WinBuiltinAdministratorsSid)) return Owner::administrators;
  if (common::win::wine_test_profile::stands_in_for_trusted_owner(owner)) {
    return Owner::administrators;
  }
  return Owner::other;
}

common::IoResult<void> WinFileSystem::create_hard_link(const Path& link, const Path& existing) {
  if (!::CreateHardLinkW(wide(link), wide(existing), nullptr)) {
    return common::fail(last_win32_error());
  }
  return {};
}

common::IoResult<void> WinFileSystem::move_file(const Path& from, const std::optional<Path>& to,
                                                std::uint32_t flags) {
#if defined(ZELVOR_WINE_TEST_PROFILE)
  // The moved entry may be held open under its old name (whatever the answer, to be safe); a
  // move scheduled for the restart moves nothing now.
  const bool moves_now = (flags & kMoveDelayUntilReboot) == 0;
  if (moves_now) opened_names_.forget_all();
#endif
  // A missing `to` passes null, which MoveFileExW treats as deleting `from`. The documented form
  // for this pairs it with the delay-until-reboot flag.
  const bool moved = ::MoveFileExW(wide(from), to ? wide(*to) : nullptr, flags) != FALSE;
  // The error is read right after the call, before the profile's bookkeeping below can change the
  // thread's last error.
  const DWORD error = ::GetLastError();
#if defined(ZELVOR_WINE_TEST_PROFILE)
  // The remembered names are forgotten again after the move, since the entry may now stand under a
  // new name.
  if (moves_now) opened_names_.forget_all();
#endif
  if (!moved) return common::fail(win32_error(error));
  return {};
}

common::IoResult<void> WinFileSystem::create_directory(const Path& path,
                                                       const std::optional<std::u16string>& sddl) {
  common::win::LocalMemory<void> descriptor;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = FALSE;
  if (sddl) {
    // The SDDL text becomes a self-relative descriptor that `descriptor` holds until return. A
    // conversion failure stops before any folder is created.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            wide(*sddl), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put()),
            nullptr)) {
      return common::fail(last_win32_error());
    }
    attributes.lpSecurityDescriptor = descriptor.get();
  }
  // Without SDDL the folder gets the default security that CreateDirectoryW applies.
  if (!::CreateDirectoryW(wide(path), sddl ? &attributes : nullptr)) {
    return common::fail(last_win32_error());
  }
  return {};
}

common::IoResult<std::vector<ListItem>> WinFileSystem::list_directory(const Path& path) {
  Path pattern = path;
  // For example, `C:\dir` and `C:\dir\` both become `C:\dir\*`, and an empty path becomes `*`.
  if (!pattern.empty() && pattern.back() != u'\\') pattern.push_back(u'\\');
  pattern.push_back(u'*');
  WIN32_FIND_DATAW data{};
  HANDLE find =
      ::FindFirstFileExW(wide(pattern), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  // A failure on the first lookup fails the whole call; later failures become items in the list.
  if (find == INVALID_HANDLE_VALUE) return common::fail(last_win32_error());
  std::vector<ListItem> items;
  for (;;) {
    const std::u16string_view name(reinterpret_cast<const char16_t*>(data.cFileName));
    // The "." and ".." entries are left out, so only real children appear.
    if (name != u"." && name != u"..") items.emplace_back(Path(name));
    if (!::FindNextFileW(find, &data)) {
      const DWORD error = ::GetLastError();
      // An error after entries were read is appended as a final error item, so the entries already
      // gathered are still returned.
      if (error != ERROR_NO_MORE_FILES) items.emplace_back(common::fail(win32_error(error)));
      break;
    }
  }
  ::FindClose(find);
  return items;
}

common::IoResult<std::vector<ListItem>> WinFileSystem::list_directory_handle(
    const FileHandle& handle) {
  std::vector<ListItem> items;
  const FolderWalk walk = walk_folder_records(
      native(handle), [&](const FILE_ID_BOTH_DIR_INFO&, std::u16string_view name) {
        if (name != u"." && name != u"..") items.emplace_back(Path(name));
        return true;
      });
  // Finished and stopped both return the names gathered. A mid-listing failure or an unreadable
  // record adds a final error item, as list_directory does.
  switch (walk.end) {
    case FolderWalk::End::finished:
    case FolderWalk::End::stopped:
      break;
    case FolderWalk::End::call_failed:
      // A failing first call means nothing was listed, so the whole call fails, as in
      // list_directory.
      if (walk.first_call) return common::fail(win32_error(walk.error));
      items.emplace_back(common::fail(win32_error(walk.error)));
      break;
    case FolderWalk::End::bad_record:
      items.emplace_back(common::fail(win32_error(walk.error)));
      break;
  }
  return items;
}

common::IoResult<Path> WinFileSystem::volume_path_name(const Path& path) {
  std::u16string buffer(kPathBufferUnits, u'\0');
  if (!::GetVolumePathNameW(wide(path), wide_buffer(buffer), kPathBufferUnits)) {
    return common::fail(last_win32_error());
  }
  // GetVolumePathNameW reports no length, so the result ends at the first NUL in the buffer.
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  return buffer;
}

common::IoResult<std::uint32_t> WinFileSystem::volume_flags(const Path& volume_root) {
  DWORD flags = 0;
  if (!::GetVolumeInformationW(wide(volume_root), nullptr, 0, nullptr, nullptr, &flags, nullptr,
                               0)) {
    return common::fail(last_win32_error());
  }
  // Under the profile, hard link and POSIX unlink/rename support are added to whatever flags the
  // volume reports.
  if (common::win::wine_test_profile::stands_in_for_volume_support()) {
    flags |= kVolumeSupportsHardLinks | kVolumeSupportsPosixUnlinkRename;
  }
  return static_cast<std::uint32_t>(flags);
}

common::IoResult<void> WinFileSystem::flush_volume_device(char16_t drive_letter) {
  if (common::win::wine_test_profile::skips_volume_flush()) return {};
  // For example, drive letter C gives the device path `\\.\C:`.
  const Path device = Path(u"\\\\.\\") + drive_letter + u':';
  // Flushing a volume through FlushFileBuffers requires a handle opened with GENERIC_WRITE.
  common::win::UniqueHandle volume(::CreateFileW(wide(device), GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                 OPEN_EXISTING, 0, nullptr));
  if (!volume) return common::fail(last_win32_error());
  if (!::FlushFileBuffers(volume.get())) return common::fail(last_win32_error());
  return {};
}

common::IoResult<Path> WinFileSystem::full_path(const Path& path) {
  // Called with no buffer, it returns the size needed including the NUL, or 0 on failure, which
  // skips the loop.
  DWORD needed = ::GetFullPathNameW(wide(path), 0, nullptr, nullptr);
  for (int attempt = 0; attempt < 3 && needed != 0; ++attempt) {
    std::u16string buffer(needed, u'\0');
    const DWORD length = ::GetFullPathNameW(wide(path), needed, wide_buffer(buffer), nullptr);
    if (length == 0) break;
    // On success the returned length excludes the NUL and is below the buffer size. A length at or
    // above the buffer size is instead the new size needed.
    if (length < needed) {
      buffer.resize(length);
      return buffer;
    }
    needed = length;  // the answer grew meanwhile (the current folder changed): ask again
  }
  // The code reaches this point after a failing call or three growths; if no last error is set,
  // kErrorInsufficientBuffer is reported.
  const DWORD error = ::GetLastError();
  return common::fail(win32_error(error != ERROR_SUCCESS ? error : kErrorInsufficientBuffer));
}

void WinFileSystem::close(std::uintptr_t value) {
#if defined(ZELVOR_WINE_TEST_PROFILE)
  // The value's remembered name is dropped before the handle closes, so a later handle with the
  // same value does not inherit it.
  opened_names_.closed(value);
#endif
  ::CloseHandle(reinterpret_cast<HANDLE>(value));
}

}  // namespace txn::sys
