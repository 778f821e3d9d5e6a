// Plays the service for one core: contains itself as the service does, starts the core from the
// generation folder named on its command line, writes the containment's wire name, the core's
// process id and which of the helper (before and after its containment) and the core the system
// counts in a job to the given file, and then waits to be killed.

#include <windows.h>

#include <shellapi.h>

#include <string>

#include "managed_v3/runtime/win/containment.h"
#include "managed_v3/runtime/win/core_spawn.h"

int main() {
  using namespace managed_v3::runtime;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 5) return 2;
  // core executable, generation folder, configuration file, report file
  const std::wstring core = argv[1], folder = argv[2], config = argv[3], report = argv[4];
  ::LocalFree(argv);

  const auto in_a_job = [](HANDLE process) {
    BOOL inside = FALSE;
    if (!::IsProcessInJob(process, nullptr, &inside)) return '?';
    return inside ? '1' : '0';
  };
  const char helper_before = in_a_job(::GetCurrentProcess());
  const ContainmentResult containment = contain_service_process();
  const char helper_after = in_a_job(::GetCurrentProcess());
  win::CoreCommand command = win::core_command(core, folder, config);
  if (!win::core_environment(command)) return 3;
  auto spawned = win::spawn_contained(wants_per_core_jobs(containment), command);
  if (!spawned) return 4;
  auto reference = spawned->child->duplicate_live();
  if (!reference) return 5;

  HANDLE core_process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (*reference)->id());
  if (core_process == nullptr) return 7;
  const char core_in_job = in_a_job(core_process);
  ::CloseHandle(core_process);

  const std::string text = std::string(wire_name(containment)) + "\n" +
                           std::to_string((*reference)->id()) + "\n" + helper_before +
                           helper_after + core_in_job + "\n";
  HANDLE file = ::CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 6;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
  ::Sleep(INFINITE);
  return 0;
}
