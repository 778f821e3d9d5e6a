/*
 * Supplies the program's own facts on Win32: the executable's path, its process ID, and named
 * mutexes whose HANDLE is carried as an integer in MutexHandle and released through close.
 */
#include "txn/sys/win/win_program.h"

#include <windows.h>

#include "txn/sys/win/wide.h"
#include "txn/sys/win32_error.h"

namespace txn::sys {

namespace {
constexpr DWORD kPathBufferUnits = 32768;
}  // namespace

common::IoResult<Path> WinProgram::module_file_name() {
  std::u16string buffer(kPathBufferUnits, u'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, wide_buffer(buffer), kPathBufferUnits);
  if (length == 0) return common::fail(win32_error(::GetLastError()));
  // GetModuleFileNameW returns the full buffer size when it had to truncate, so a cut-short path
  // fails here instead of being returned.
  if (length >= kPathBufferUnits) return common::fail(win32_error(kErrorInsufficientBuffer));
  buffer.resize(length);
  return buffer;
}

std::uint32_t WinProgram::process_id() {
  return ::GetCurrentProcessId();
}

common::IoResult<MutexHandle> WinProgram::create_mutex(const Path& name) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide(name));
  if (mutex == nullptr) return common::fail(win32_error(::GetLastError()));
  return MutexHandle(this, reinterpret_cast<std::uintptr_t>(mutex));
}

MutexWait WinProgram::wait_mutex(const MutexHandle& mutex, std::uint32_t timeout_ms) {
  switch (::WaitForSingleObject(reinterpret_cast<HANDLE>(mutex.value()), timeout_ms)) {
    case WAIT_OBJECT_0:
      return {MutexWait::Kind::acquired, 0};
    // The previous owner exited without releasing; the caller still holds the mutex.
    case WAIT_ABANDONED:
      return {MutexWait::Kind::abandoned, 0};
    case WAIT_TIMEOUT:
      return {MutexWait::Kind::timeout, 0};
    default:
      return {MutexWait::Kind::failed, ::GetLastError()};
  }
}

void WinProgram::close(std::uintptr_t value) {
  ::CloseHandle(reinterpret_cast<HANDLE>(value));
}

}  // namespace txn::sys
