#pragma once
// Process starts for the Windows tests that run under Wine.
//
// Under load, Wine now and then fails a CreateProcessW with ERROR_INTERNAL_ERROR (1359): the new
// process died inside Wine's own start-up, before it reported to the Wine server, so no program
// of ours ran. Windows does not fail a start so. A test, or a test program (the stand-in core, the
// child probe), that starts a process tries such a start again, a few times, instead of failing on
// Wine's account; any other failure is returned at once, with its error left in GetLastError().

#include <windows.h>

namespace test_support {

// The new process gets the security that `process_attributes` gives (null: the default).
inline BOOL create_process(const wchar_t* application, wchar_t* command_line,
                           SECURITY_ATTRIBUTES* process_attributes, BOOL inherit_handles,
                           DWORD flags, void* environment, const wchar_t* directory,
                           STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  constexpr int kTries = 4;
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(application, command_line, process_attributes, nullptr, inherit_handles,
                         flags, environment, directory, startup, info))
      return TRUE;
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == kTries) {
      ::SetLastError(error);
      return FALSE;
    }
    ::Sleep(200);
  }
}

inline BOOL create_process(const wchar_t* application, wchar_t* command_line, BOOL inherit_handles,
                           DWORD flags, void* environment, const wchar_t* directory,
                           STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  return create_process(application, command_line, nullptr, inherit_handles, flags, environment,
                        directory, startup, info);
}

}  // namespace test_support
