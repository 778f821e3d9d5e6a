#pragma once
// Helpers for the runtime's Windows tests: the stand-in core's path, small file helpers, process
// lookups and a bounded wait.

#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <vector>

#include "common/win/handles.h"

#ifndef ZELVOR_FAKE_CORE
#error "the stand-in core's path must be given"
#endif

namespace runtime_win_test {

// A build path as this program sees it under Wine: the Linux root is drive Z:.
inline std::wstring host_path(const std::string& unix_path) {
  std::wstring out = L"Z:";
  for (const char c : unix_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return out;
}

inline std::wstring stand_in_core() {
  return host_path(ZELVOR_FAKE_CORE);
}

inline bool write_file(const std::wstring& path, const std::string& data) {
  common::win::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return ::WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
         written == data.size();
}

inline std::string read_file(const std::wstring& path) {
  common::win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  std::string data;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    data.append(buffer, read);
  }
  return data;
}

inline bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The ids of the processes whose parent is `parent`.
inline std::vector<DWORD> children_of(DWORD parent) {
  std::vector<DWORD> found;
  common::win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == parent) found.push_back(entry.th32ProcessID);
  }
  return found;
}

// Waits up to `ms` for `done`, polling every 20 ms.
template <class Done>
bool wait_until(Done done, DWORD ms) {
  for (DWORD waited = 0; !done(); waited += 20) {
    if (waited >= ms) return false;
    ::Sleep(20);
  }
  return true;
}

inline common::win::UniqueHandle open_process(DWORD pid) {
  return common::win::UniqueHandle(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

// The exit code of an ended process, STILL_ACTIVE while it runs.
inline DWORD exit_code_of(HANDLE process) {
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace runtime_win_test
