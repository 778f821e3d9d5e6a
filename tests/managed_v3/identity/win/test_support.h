#pragma once
// Second processes for the identity tests: the pipe client helper started from a chosen file,
// connected to a pipe instance of the test, inside a kill-on-close job.

#include <windows.h>

#include <sddl.h>

#include <string>

#include "common/win/handles.h"
#include "tests/common/win/start_process.h"

namespace test_support {

// Wine's version query exists only under Wine.
inline bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The folder of this test executable, with a trailing backslash.
inline std::wstring own_folder() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

inline std::wstring helper_path() {
  return own_folder() + L"identity_pipe_client_helper.exe";
}

inline std::wstring unique_pipe_name(const wchar_t* tag) {
  static int counter = 0;
  return L"\\\\.\\pipe\\zelvor-identity-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         tag + L"-" + std::to_wstring(++counter);
}

inline std::wstring sid_text(const void* sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(const_cast<void*>(sid), &text)) return L"?";
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// A helper process connected to a fresh server instance of the test's own pipe.
struct ConnectedClient {
  common::win::JobHandle job;
  common::win::UniqueHandle process;
  DWORD process_id = 0;
  common::win::UniqueHandle server;  // the connected server end

  bool connected() const { return server.valid(); }
  // Closing the server end lets the helper finish; waits for it.
  void finish() {
    server.reset();
    if (process) ::WaitForSingleObject(process.get(), 10000);
  }
};

inline ConnectedClient start_client(const std::wstring& executable) {
  ConnectedClient client;
  const std::wstring name = unique_pipe_name(L"client");
  client.server.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  if (!client.server) return client;
  client.job.reset(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(client.job.get(), JobObjectExtendedLimitInformation, &limits,
                            sizeof limits);

  common::win::UniqueHandle connected_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = connected_event.get();
  const BOOL at_once = ::ConnectNamedPipe(client.server.get(), &overlapped);
  const DWORD connect_error = at_once ? ERROR_SUCCESS : ::GetLastError();

  std::wstring command = L"\"" + executable + L"\" " + name;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!create_process(executable.c_str(), command.data(), FALSE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    client.server.reset();
    return client;
  }
  client.process.reset(info.hProcess);
  client.process_id = info.dwProcessId;
  ::AssignProcessToJobObject(client.job.get(), info.hProcess);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);

  bool ok = connect_error == ERROR_PIPE_CONNECTED || connect_error == ERROR_SUCCESS;
  if (connect_error == ERROR_IO_PENDING) {
    DWORD transferred = 0;
    ok = ::WaitForSingleObject(connected_event.get(), 20000) == WAIT_OBJECT_0 &&
         ::GetOverlappedResult(client.server.get(), &overlapped, &transferred, FALSE);
    if (!ok) {
      ::CancelIoEx(client.server.get(), &overlapped);
      ::GetOverlappedResult(client.server.get(), &overlapped, &transferred, TRUE);
    }
  }
  if (!ok) client.server.reset();
  return client;
}

}  // namespace test_support
