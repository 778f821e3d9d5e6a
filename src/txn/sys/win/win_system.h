#pragma once
// The Win32 implementations of every system interface, owned together, and the System value
// that hands them to the portable code.

#include "txn/sys/clock.h"
#include "txn/sys/system.h"
#include "txn/sys/win/win_child_runner.h"
#include "txn/sys/win/win_file_system.h"
#include "txn/sys/win/win_processes.h"
#include "txn/sys/win/win_program.h"
#include "txn/sys/win/win_registry.h"
#include "txn/sys/win/win_restart_manager.h"
#include "txn/sys/win/win_service_control.h"
#include "txn/sys/win/win_service_verifier.h"

namespace txn::sys {

class WinSystem {
 public:
  WinSystem() = default;
  WinSystem(const WinSystem&) = delete;
  WinSystem& operator=(const WinSystem&) = delete;

  System system() {
    return System{files_,    clock_,           program_,   services_, service_verifier_,
                  registry_, restart_manager_, processes_, children_};
  }

 private:
  WinFileSystem files_;
  SteadyClock clock_;
  WinProgram program_;
  WinServiceControl services_;
  WinServiceVerifier service_verifier_{services_};
  WinRegistry registry_;
  WinRestartManager restart_manager_;
  WinProcesses processes_;
  WinChildRunner children_;
};

}  // namespace txn::sys
