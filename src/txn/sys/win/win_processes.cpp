/*
 * Implements the process interface over Win32: queries on the installer's own token, Toolhelp
 * snapshots walked with first_process then next_process, and process handles for wait, terminate
 * and image_path. It also opens core files and checks processes against them. open_core_file opens
 * a path through managed_v3's trusted-path chain and keeps that chain. prove_process then confirms
 * that a process's image is that same file, by identity and by final path, before asking
 * verify_process_image for a chain held inside the returned proof.
 */
#include "txn/sys/win/win_processes.h"

#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <string>
#include <utility>

#include "common/win/handles.h"
#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/win/file_identity.h"
#include "managed_v3/identity/win/handle_chain.h"
#include "managed_v3/identity/win/pipe_endpoints.h"
#include "managed_v3/identity/win/process_image.h"
#include "managed_v3/identity/win/trusted_path.h"
#include "txn/sys/win/image_path_query.h"
#include "txn/sys/win32_error.h"

namespace txn::sys {

namespace {

namespace identity = managed_v3::identity;

// Enough access to compare file identity and read the final path, without reading the image's
// contents.
constexpr DWORD kImageAccess = READ_CONTROL | FILE_READ_ATTRIBUTES;

common::IoError last_error() {
  return win32_error(::GetLastError());
}

// Identity checks that fail are all reported as the one identity_rejected error, not as the
// underlying Windows error.
common::Failure<common::IoError> rejected() {
  return common::fail(identity::identity_rejected());
}

HANDLE handle_of(const OwnedHandle<Processes>& handle) {
  return reinterpret_cast<HANDLE>(handle.value());
}

// Copies UTF-16 units one for one into wchar_t, which is 16 bits on Windows.
std::wstring wide_text(const Path& path) {
  return std::wstring(path.begin(), path.end());
}

// Opens this process's token with the access.
common::IoResult<common::win::UniqueHandle> own_token(DWORD access) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), access, &token)) return common::fail(last_error());
  return common::win::UniqueHandle(token);
}

// Keeps the verified process's handle chain for as long as the proof lives; it exposes nothing
// else.
class ChainProof final : public HeldProof {
 public:
  explicit ChainProof(identity::HandleChain chain) : chain_(std::move(chain)) {}

 private:
  identity::HandleChain chain_;
};

class WinCoreFile final : public CoreFile {
 public:
  WinCoreFile(std::wstring path, identity::HandleChain chain)
      : path_(std::move(path)), chain_(std::move(chain)) {}

  common::IoResult<std::unique_ptr<HeldProof>> prove_process(
      const Path& image_path, const ProcessHandle& process) override {
    const std::wstring image_text = wide_text(image_path);
    // A path with an embedded NUL would make CreateFileW open a shorter path than the one given,
    // so it is rejected outright.
    if (image_text.find(L'\0') != std::wstring::npos) return rejected();
    common::win::UniqueHandle image(::CreateFileW(image_text.c_str(), kImageAccess, FILE_SHARE_READ,
                                                  nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!image) return rejected();
    // The chain's last handle is the core file; open_core_file refused empty chains and folders.
    const HANDLE core = chain_.back();
    auto same = identity::same_file(core, image.get());
    if (!same) return common::fail(std::move(same).error());
    // A different file is not an error: an empty proof means the process is not running the core
    // file.
    if (!*same) return std::unique_ptr<HeldProof>();
    auto core_final = identity::final_path_of_handle(core);
    if (!core_final) return common::fail(std::move(core_final).error());
    auto image_final = identity::final_path_of_handle(image.get());
    if (!image_final) return common::fail(std::move(image_final).error());
    // The same file reached by a different final path also gives an empty proof rather than an
    // error.
    if (*core_final != *image_final) return std::unique_ptr<HeldProof>();
    // Only after both checks pass is the process itself verified, against the stored path text;
    // its chain moves into the proof.
    auto chain = identity::verify_process_image(path_, handle_of(process));
    if (!chain) return common::fail(std::move(chain).error());
    return std::unique_ptr<HeldProof>(std::make_unique<ChainProof>(std::move(*chain)));
  }

 private:
  std::wstring path_;
  identity::HandleChain chain_;
};

common::IoResult<std::optional<ProcessEntry>> entry_or_end(BOOL found,
                                                           const PROCESSENTRY32W& entry) {
  if (!found) {
    const DWORD code = ::GetLastError();
    // ERROR_NO_MORE_FILES is the snapshot's end, returned as an empty optional; any other failure
    // is an error.
    if (code == ERROR_NO_MORE_FILES) return std::optional<ProcessEntry>();
    return common::fail(win32_error(code));
  }
  const auto* name = reinterpret_cast<const char16_t*>(entry.szExeFile);
  // Copies the whole szExeFile array of kExeFileUnits units, NUL padding included, rather than
  // stopping at the first NUL.
  return std::optional<ProcessEntry>(
      ProcessEntry{entry.th32ProcessID, std::u16string(name, name + kExeFileUnits)});
}

}  // namespace

common::IoResult<bool> WinProcesses::token_elevated() {
  auto token = own_token(TOKEN_QUERY);
  if (!token) return common::fail(std::move(token).error());
  TOKEN_ELEVATION elevation{};
  static_assert(sizeof(elevation) == 4);
  DWORD written = 0;
  if (!::GetTokenInformation(token->get(), TokenElevation, &elevation, sizeof(elevation),
                             &written)) {
    return common::fail(last_error());
  }
  // TokenIsElevated is nonzero for an elevated token.
  return elevation.TokenIsElevated != 0;
}

// Best effort: every failure returns silently, and AdjustTokenPrivileges's answer is not read, so
// callers cannot tell whether the privilege is enabled.
void WinProcesses::enable_debug_privilege() {
  auto token = own_token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  if (!token) return;
  TOKEN_PRIVILEGES privileges{};
  if (!::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) {
    return;
  }
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ::AdjustTokenPrivileges(token->get(), FALSE, &privileges, 0, nullptr, nullptr);
}

common::IoResult<std::unique_ptr<CoreFile>> WinProcesses::open_core_file(const Path& path) {
  std::wstring text = wide_text(path);
  auto chain = identity::open_trusted_path(text);
  // Either a failed open or an empty chain is reported as a rejection, and the underlying error is
  // dropped.
  if (!chain || chain->empty()) return rejected();
  auto info = identity::file_information_of(chain->back());
  // A path that cannot be queried, or that names a folder, is rejected as a core file.
  if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return rejected();
  return std::unique_ptr<CoreFile>(
      std::make_unique<WinCoreFile>(std::move(text), std::move(*chain)));
}

common::IoResult<ProcessSnapshot> WinProcesses::snapshot() {
  // With TH32CS_SNAPPROCESS, the process id argument is ignored and every process is captured.
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return common::fail(last_error());
  return ProcessSnapshot(this, reinterpret_cast<std::uintptr_t>(snapshot));
}

common::IoResult<std::optional<ProcessEntry>> WinProcesses::first_process(
    const ProcessSnapshot& snapshot) {
  PROCESSENTRY32W entry{};
  static_assert(sizeof(entry) == 568);
  // dwSize must be set before Process32FirstW or Process32NextW, or the call fails.
  entry.dwSize = sizeof(entry);
  const BOOL found = ::Process32FirstW(handle_of(snapshot), &entry);
  return entry_or_end(found, entry);
}

common::IoResult<std::optional<ProcessEntry>> WinProcesses::next_process(
    const ProcessSnapshot& snapshot) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  const BOOL found = ::Process32NextW(handle_of(snapshot), &entry);
  return entry_or_end(found, entry);
}

common::IoResult<ProcessHandle> WinProcesses::open_process(std::uint32_t process_id,
                                                           std::uint32_t access) {
  const HANDLE process = ::OpenProcess(access, FALSE, process_id);
  // OpenProcess signals failure with null, not INVALID_HANDLE_VALUE; the handle is opened as not
  // inheritable.
  if (process == nullptr) return common::fail(last_error());
  return ProcessHandle(this, reinterpret_cast<std::uintptr_t>(process));
}

WaitResult WinProcesses::wait(const ProcessHandle& process, std::uint32_t milliseconds) {
  switch (::WaitForSingleObject(handle_of(process), milliseconds)) {
    case WAIT_OBJECT_0:
      return WaitResult::signalled();
    case WAIT_TIMEOUT:
      return WaitResult::timed_out();
    default:
      // Results other than signalled or timed out, WAIT_ABANDONED included, are reported as
      // failures with the last error.
      return WaitResult::failed(::GetLastError());
  }
}

common::IoResult<void> WinProcesses::terminate(const ProcessHandle& process,
                                               std::uint32_t exit_code) {
  // The process handle must have been opened with terminate access for this to succeed.
  if (!::TerminateProcess(handle_of(process), exit_code)) return common::fail(last_error());
  return {};
}

common::IoResult<Path> WinProcesses::image_path(const ProcessHandle& process) {
  return query_image_path(handle_of(process));
}

bool WinProcesses::endpoints_absent() {
  return identity::endpoints_absent();
}

void WinProcesses::close(std::uintptr_t value) {
  ::CloseHandle(reinterpret_cast<HANDLE>(value));
}

}  // namespace txn::sys
