#pragma once
// Helpers for the runtime's Windows tests: the stand-in core's path, small file helpers, process
// lookups and a bounded wait.

#include <windows.h>

#include <tlhelp32.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/win/handles.h"
#include "tests/common/win/host_files.h"

#ifndef ZELVOR_STAND_IN_CORE
#error "the stand-in core's path must be given"
#endif

namespace runtime_win_test {

using test_support::host_path;
using test_support::read_file;
using test_support::write_file;

inline std::wstring stand_in_core() {
  return host_path(ZELVOR_STAND_IN_CORE);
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

enum class Membership { inside, outside, unknown };

inline std::ostream& operator<<(std::ostream& out, Membership membership) {
  switch (membership) {
    case Membership::inside:
      return out << "in a job";
    case Membership::outside:
      return out << "in no job";
    case Membership::unknown:
      break;
  }
  return out << "unknown";
}

// Whether the system counts the process in a job (any job); unknown when it cannot say. Asking
// needs query access beyond the limited one under Wine.
inline Membership job_membership(DWORD pid) {
  common::win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  BOOL inside = FALSE;
  if (!process || !::IsProcessInJob(process.get(), nullptr, &inside)) return Membership::unknown;
  return inside ? Membership::inside : Membership::outside;
}

// The exit code of an ended process, STILL_ACTIVE while it runs.
inline DWORD exit_code_of(HANDLE process) {
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace runtime_win_test
