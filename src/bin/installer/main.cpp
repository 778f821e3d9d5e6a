// The Windows entry of zelvor-service-install: the process's own arguments, split as the system
// splits them, handed to install::main with the Win32 implementations of the system interfaces.
#include <windows.h>

#include <shellapi.h>

#include <vector>

#include "bin/installer/install_main.h"
#include "txn/engine/crash_point.h"
#include "txn/fs/path_components.h"
#include "txn/sys/win/win_system.h"

namespace {

#if defined(ZELVOR_CRASH_POINTS)
// The end of the process at an armed crash point: at once, with no cleanup, as a power cut.
constexpr UINT kCrashExitCode = 99;

void arm_crash_point(txn::sys::System& system) {
  auto executable = system.program.module_file_name();
  if (!executable) return;
  const auto folder = txn::fs::parent_path(*executable);
  if (!folder) return;
  txn::engine::arm_crash_point_from_file(
      system.files, txn::fs::join_path(*folder, txn::engine::kCrashPointFileName),
      [](std::string_view) { ::TerminateProcess(::GetCurrentProcess(), kCrashExitCode); });
}
#endif

}  // namespace

int main() {
  txn::sys::WinSystem win;
  txn::sys::System system = win.system();
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) {
    return install::fatal_exit(system, txn::model::Command::apply,
                               txn::model::FailureReason::invalid_arguments, std::nullopt, 11);
  }
  std::vector<txn::sys::Path> after_program;
  for (int i = 1; i < count; ++i) {
    after_program.emplace_back(reinterpret_cast<const char16_t*>(arguments[i]));
  }
  ::LocalFree(arguments);
#if defined(ZELVOR_CRASH_POINTS)
  arm_crash_point(system);
#endif
  return install::main(system, after_program, install::installed_commands());
}
