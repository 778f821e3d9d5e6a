// A service program for the installer's service tests, registered as "zelvor_service": it
// reports RUNNING, accepts STOP and, with "--serve-pipe", serves "\\.\pipe\zelvor-service-v3"
// without ever answering; with "--exit-specific N" it stops during start-up with the
// service-specific exit code N, as the service does when a start-up step fails. With
// "--stop-on EVENT" as well, it stays START_PENDING until the named event is set (for at most two
// minutes): Wine's service manager fails StartServiceW with 1053 when the first status it reads
// of a starting service is already STOPPED, where Windows answers once the start reached the
// service.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "common/detached_thread.h"

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;
bool serve_pipe = false;
DWORD exit_specific = 0;
const char* stop_on = nullptr;

void report(DWORD state, DWORD win32_exit_code = NO_ERROR, DWORD specific_exit_code = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = win32_exit_code;
  status.dwServiceSpecificExitCode = specific_exit_code;
  status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 5000;
  ::SetServiceStatus(status_handle, &status);
}

DWORD WINAPI handle_control(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
  report(SERVICE_STOP_PENDING);
  ::SetEvent(stop_event);
  return NO_ERROR;
}

// One instance at a time: a client is connected, held until it leaves, and the instance reused.
void serve() {
  HANDLE pipe = ::CreateNamedPipeW(L"\\\\.\\pipe\\zelvor-service-v3", PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                   0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return;
  for (;;) {
    if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) break;
    char buffer[256];
    DWORD read = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    }
    ::DisconnectNamedPipe(pipe);
  }
  ::CloseHandle(pipe);
}

void WINAPI service_main(DWORD, LPWSTR*) {
  status_handle = ::RegisterServiceCtrlHandlerExW(L"zelvor_service", handle_control, nullptr);
  if (status_handle == nullptr) return;
  report(SERVICE_START_PENDING);
  if (exit_specific != 0) {
    if (stop_on != nullptr) {
      HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, stop_on);
      if (event != nullptr) {
        ::WaitForSingleObject(event, 120000);
        ::CloseHandle(event);
      }
    }
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, exit_specific);
    return;
  }
  if (serve_pipe && !common::start_detached(serve)) {
    // A service that cannot serve its pipe must not look as if it runs.
    const DWORD error = ::GetLastError();
    report(SERVICE_STOPPED, error != NO_ERROR ? error : ERROR_NOT_ENOUGH_MEMORY);
    return;
  }
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(stop_event, INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serve-pipe") == 0) serve_pipe = true;
    if (std::strcmp(argv[i], "--exit-specific") == 0 && i + 1 < argc) {
      exit_specific = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    }
    if (std::strcmp(argv[i], "--stop-on") == 0 && i + 1 < argc) stop_on = argv[++i];
  }
  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L"zelvor_service"), service_main},
                                  {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
