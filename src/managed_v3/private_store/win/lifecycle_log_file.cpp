/*
 * Opens the lifecycle log under the install root and wraps the open file in a LogFile for
 * LifecycleLog. The install root is found two levels above the executable and opened through
 * open_trusted. The logs folder is created with the shared-read descriptor when missing, then
 * reopened and checked. The log file itself is checked for type, link count, owner and DACL. Every
 * chain of handles opened on the way stays held by Win32LogFile while the log lives.
 */
#include "managed_v3/private_store/win/lifecycle_log_file.h"

#include "managed_v3/private_store/store_layout.h"
#include "managed_v3/private_store/win/security.h"
#include "managed_v3/private_store/win/trusted_walk.h"

namespace managed_v3::private_store {
namespace {

using common::fail;
using common::IoErrorKind;
using common::win::UniqueHandle;

constexpr DWORD kFolderOrReparsePoint = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

// Thin wrapper over one open file handle, with every operation reporting failure as nullopt or
// false.
class Win32LogFile final : public LogFile {
 public:
  Win32LogFile(HeldHandles held, UniqueHandle file)
      : held_(std::move(held)), file_(std::move(file)) {}

  std::optional<std::uint64_t> size() override {
    LARGE_INTEGER size{};
    // A negative size from the system is refused rather than wrapped into a huge unsigned value.
    if (!::GetFileSizeEx(file_.get(), &size) || size.QuadPart < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  bool set_size(std::uint64_t size) override {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(file_.get(), FileEndOfFileInfo, &info, sizeof info) !=
           FALSE;
  }

  std::optional<std::uint64_t> seek_to_end() override {
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    // Moving zero bytes from FILE_END returns the file's length as the new position.
    if (!::SetFilePointerEx(file_.get(), zero, &position, FILE_END) || position.QuadPart < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(position.QuadPart);
  }

  bool write(std::string_view bytes) override {
    // WriteFile takes a DWORD count, so larger buffers are refused rather than truncated.
    if (bytes.size() > MAXDWORD) return false;
    DWORD written = 0;
    return ::WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) &&
           written == bytes.size();
  }

 private:
  // The install root's and the logs folder's chains stay open for the log's whole life.
  HeldHandles held_;
  UniqueHandle file_;
};

common::IoError refused(std::string_view text) {
  return common::io_error(IoErrorKind::permission_denied, text);
}

}  // namespace

std::uint64_t system_file_time() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  // FILETIME's two 32-bit halves, high then low, make one 64-bit count.
  return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

common::IoResult<std::unique_ptr<LifecycleLog>> open_lifecycle_log(
    const std::wstring& executable_path) {
  const auto resources = parent_path(executable_path);
  // "C:\root\bin\svc.exe" gives resources "C:\root\bin" and install root "C:\root"; a path with
  // fewer levels fails as not_found.
  const auto install_root = resources ? parent_path(*resources) : std::nullopt;
  if (!install_root) return fail(common::io_error(IoErrorKind::not_found, "install_root_missing"));

  auto held = open_trusted(*install_root);
  if (!held) return fail(refused("install_root_untrusted"));

  const std::wstring logs_folder = join_path(*install_root, kLogsFolderName);
  {
    auto descriptor = shared_read_security();
    if (!descriptor) return fail(refused("log_descriptor_failed"));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    // An existing folder is accepted here and is judged by the checks that follow, not by its
    // creation.
    if (!::CreateDirectoryW(logs_folder.c_str(), &attributes) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(refused("logs_folder_create_failed"));
    }
  }
  auto logs_chain = open_trusted(logs_folder);
  // An empty chain is refused because back() below needs its last handle.
  if (!logs_chain || logs_chain->empty()) return fail(refused("logs_folder_untrusted"));
  // The handle value is copied out before the chain is moved into `held`.
  const HANDLE logs_handle = logs_chain->back();
  held->append(std::move(logs_chain).value());
  if (!check_owner_and_acl(logs_handle, AclMode::shared_read)) {
    return fail(refused("logs_folder_untrusted"));
  }

  auto descriptor = shared_read_security();
  if (!descriptor) return fail(refused("log_descriptor_failed"));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  const std::wstring log_path = join_path(logs_folder, kLifecycleLogName);
  // OPEN_ALWAYS creates or opens the file. READ_CONTROL lets check_owner_and_acl read its
  // security, and FILE_SHARE_READ lets others read but not write it. FILE_FLAG_OPEN_REPARSE_POINT
  // opens a reparse point itself instead of following it.
  UniqueHandle file(::CreateFileW(log_path.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ,
                                  &attributes, OPEN_ALWAYS,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(refused("log_open_failed"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & kFolderOrReparsePoint) != 0 || info.nNumberOfLinks != 1) {
    return fail(refused("log_file_untrusted"));
  }
  if (!check_owner_and_acl(file.get(), AclMode::shared_read)) {
    return fail(refused("log_file_untrusted"));
  }
  return std::make_unique<LifecycleLog>(
      std::make_unique<Win32LogFile>(std::move(held).value(), std::move(file)), system_file_time);
}

}  // namespace managed_v3::private_store
