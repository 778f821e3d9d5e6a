#pragma once
// What code handed to CreateFileW or CreateProcessW, for the tests that pass a recording function
// in place of the system's. Wine ignores some of these values (a pipe client's quality of service,
// the no-follow flag on a host link, the size of the start-up information, inheritance for the
// standard handles), so they can only be read from the call itself. A test's recording open keeps
// what recorded_open returns and decides itself how the open ends; refusing_create records a
// process creation and refuses it.

#include <windows.h>

#include <string>
#include <vector>

namespace test_support {

struct RecordedOpen {
  std::wstring name;
  DWORD access = 0;
  DWORD share = 0;
  bool has_attributes = true;
  DWORD disposition = 0;
  DWORD flags = 0;
  bool has_template = true;
};

inline RecordedOpen recorded_open(LPCWSTR name, DWORD access, DWORD share,
                                  LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                                  HANDLE template_file) {
  return {name, access, share, attributes != nullptr, disposition, flags, template_file != nullptr};
}

struct RecordedCreate {
  std::wstring application;
  bool inherit_handles = false;
  DWORD flags = 0;
  bool has_environment = false;
  std::wstring folder;
  DWORD startup_size = 0;
  DWORD startup_flags = 0;
  // The three standard handles are one handle, open and inheritable.
  bool one_inheritable_standard_handle = false;
  bool has_attribute_list = false;
};

// The CreateProcessW calls that refusing_create was handed, in order.
inline std::vector<RecordedCreate> refused_creates;

// Records the call in refused_creates and refuses it with access denied, so that nothing starts.
inline BOOL WINAPI refusing_create(LPCWSTR application, LPWSTR, LPSECURITY_ATTRIBUTES,
                                   LPSECURITY_ATTRIBUTES, BOOL inherit_handles, DWORD flags,
                                   LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                   LPPROCESS_INFORMATION) {
  RecordedCreate call{application ? application : L"",
                      inherit_handles != FALSE,
                      flags,
                      environment != nullptr,
                      folder ? folder : L"",
                      startup->cb,
                      startup->dwFlags};
  DWORD handle_flags = 0;
  call.one_inheritable_standard_handle =
      startup->hStdInput != nullptr && startup->hStdOutput == startup->hStdInput &&
      startup->hStdError == startup->hStdInput &&
      ::GetHandleInformation(startup->hStdInput, &handle_flags) &&
      (handle_flags & HANDLE_FLAG_INHERIT) != 0;
  // The attribute list is read only where the size given says it is there.
  if (startup->cb >= sizeof(STARTUPINFOEXW)) {
    call.has_attribute_list =
        reinterpret_cast<STARTUPINFOEXW*>(startup)->lpAttributeList != nullptr;
  }
  refused_creates.push_back(call);
  ::SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

}  // namespace test_support
