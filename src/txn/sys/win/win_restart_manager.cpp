/*
 * Wraps the Win32 Restart Manager: start_session opens a session, register_file adds one file to
 * it, get_list reports the IDs of processes using the registered files, and end_session or close
 * ends it. Sessions are the DWORD session numbers carried in RmSession; process_image maps a
 * process ID to its image path.
 */
#include "txn/sys/win/win_restart_manager.h"

#include <windows.h>
// After windows.h.
#include <restartmanager.h>

#include "common/win/handles.h"
#include "txn/sys/win/image_path_query.h"
#include "txn/sys/win32_error.h"

namespace txn::sys {

namespace {

DWORD session_of(const RmSession& session) {
  return static_cast<DWORD>(session.value());
}

common::IoError last_error() {
  return win32_error(::GetLastError());
}

}  // namespace

common::IoResult<RmSession> WinRestartManager::start_session() {
  DWORD session = 0;
  // RmStartSession requires a key buffer of this length; the key itself is not kept.
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  const DWORD status = ::RmStartSession(&session, 0, key);
  if (status != ERROR_SUCCESS) return common::fail(win32_error(status));
  return RmSession(this, session);
}

common::IoResult<void> WinRestartManager::register_file(const RmSession& session,
                                                        const Path& file) {
  const std::wstring path(file.begin(), file.end());
  LPCWSTR files[] = {path.c_str()};
  const DWORD status = ::RmRegisterResources(session_of(session), 1, files, 0, nullptr, 0, nullptr);
  if (status != ERROR_SUCCESS) return common::fail(win32_error(status));
  return {};
}

RmList WinRestartManager::get_list(const RmSession& session, std::uint32_t capacity) {
  std::vector<RM_PROCESS_INFO> records(capacity, RM_PROCESS_INFO{});
  UINT needed = 0;
  UINT count = capacity;
  DWORD reasons = 0;
  RmList list;
  // The status is returned rather than failed, so a caller seeing ERROR_MORE_DATA can read needed
  // and call again with a larger capacity.
  list.status = ::RmGetList(session_of(session), &needed, &count,
                            records.empty() ? nullptr : records.data(), &reasons);
  list.needed = needed;
  if (list.status == ERROR_SUCCESS) {
    // Bounded by capacity as well, so a count larger than the array never reads past it.
    for (UINT i = 0; i < count && i < capacity; ++i) {
      list.process_ids.push_back(records[i].Process.dwProcessId);
    }
  }
  return list;
}

common::IoResult<void> WinRestartManager::end_session(RmSession session) {
  const DWORD status = ::RmEndSession(static_cast<DWORD>(session.release()));
  if (status != ERROR_SUCCESS) return common::fail(win32_error(status));
  return {};
}

common::IoResult<Path> WinRestartManager::process_image(std::uint32_t process_id) {
  // The least access the image query needs; UniqueHandle closes the process handle on every
  // return.
  common::win::UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return common::fail(last_error());
  return query_image_path(process.get());
}

void WinRestartManager::close(std::uintptr_t value) {
  ::RmEndSession(static_cast<DWORD>(value));
}

}  // namespace txn::sys
