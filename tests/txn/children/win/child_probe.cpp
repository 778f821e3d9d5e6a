// A child for the installer's child-run tests, and the stand-in desktop client of their
// end-to-end roots. What it does depends on its first argument:
//   env <file>            writes its environment block, one entry per line, then its current folder
//   args <file>           writes each of its arguments after the first two on a line of its own
//   grandchild <file>     starts itself with "hang" (writing that child's id to <file>), out of its
//                         job where the job lets it go, then exits
//   signal <handle>       sets the event of that handle value, had it been inherited
//   title <text>          sets its console's title
//   hang <file>           writes its process id to <file> and sleeps for ever
//   exit <n>              exits with the code n
//   --restore-system-proxy, --purge-session-vault
//                         as the desktop client's maintenance runs: appends the argument as a line
//                         to "zelvor-client-maintenance.log" in the folder above its own, exits 0
// Files are written as UTF-16 text.

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>

#include "tests/common/win/start_process.h"
#include "tests/common/win/wide_args.h"

namespace {

bool write_text(const std::wstring& path, const std::wstring& text, bool append = false) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  const bool ok = ::WriteFile(file, text.data(), size, &written, nullptr) && written == size;
  ::CloseHandle(file);
  return ok;
}

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::wstring folder_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\'));
}

int environment(const std::wstring& file) {
  std::wstring text;
  const wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    text += entry;
    text += L'\n';
  }
  ::FreeEnvironmentStringsW(const_cast<wchar_t*>(block));
  std::wstring folder(32768, L'\0');
  folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  text += L"cwd=" + folder + L'\n';
  return write_text(file, text) ? 0 : 3;
}

int grandchild(const std::wstring& file) {
  std::wstring command = L"\"" + own_path() + L"\" hang \"" + file + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  // A job that lets its members break away would not end this one with the run.
  if (!test_support::create_process(nullptr, command.data(), FALSE,
                                    CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr,
                                    &startup, &started) &&
      !test_support::create_process(nullptr, command.data(), FALSE, CREATE_NO_WINDOW, nullptr,
                                    nullptr, &startup, &started)) {
    return 3;
  }
  // Exits only once the grandchild has written its id (or has ended without it), however long
  // a loaded machine takes to start it: the run's own limit bounds the wait.
  for (;;) {
    WIN32_FILE_ATTRIBUTE_DATA written{};
    if (::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &written) &&
        written.nFileSizeLow > 0) {
      break;
    }
    if (::WaitForSingleObject(started.hProcess, 10) != WAIT_TIMEOUT) break;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return 0;
}

int run(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"--restore-system-proxy" || mode == L"--purge-session-vault") {
    const std::wstring log = folder_of(folder_of(own_path())) + L"\\zelvor-client-maintenance.log";
    return write_text(log, mode + L"\n", true) ? 0 : 3;
  }
  if (mode == L"exit" && argc == 3) return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  if (argc < 3) return 2;
  if (mode == L"signal") {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
    ::SetEvent(reinterpret_cast<HANDLE>(value));
    return 0;
  }
  if (mode == L"title") return ::SetConsoleTitleW(argv[2]) ? 0 : 3;
  const std::wstring file = argv[2];
  if (mode == L"env") return environment(file);
  if (mode == L"args") {
    std::wstring text;
    for (int i = 3; i < argc; ++i) text += std::wstring(argv[i]) + L'\n';
    return write_text(file, text) ? 0 : 3;
  }
  if (mode == L"grandchild") return grandchild(file);
  if (mode == L"hang") {
    write_text(file, std::to_wstring(::GetCurrentProcessId()));
    ::Sleep(INFINITE);
  }
  return 2;
}

}  // namespace

int main() {
  return run_with_wide_args(run);
}
