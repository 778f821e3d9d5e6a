// A pipe client for the identity tests: connects to the pipe named on its command line, then
// waits until the server closes the connection. Exit code 0 after a connection, 2 without one.
#include <windows.h>

#include <shellapi.h>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe =
        ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(argv[1], 100);
  }
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  char byte = 0;
  DWORD read = 0;
  while (::ReadFile(pipe, &byte, 1, &read, nullptr) && read > 0) {
  }
  ::CloseHandle(pipe);
  return 0;
}
