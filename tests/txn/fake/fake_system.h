#pragma once
// The fakes of every system interface, owned together, and the System value that hands them to
// the code under test:
//
//   txn::fake::FakeSystem fake;
//   fake.files.add_directories(u"C:\\Apps\\Zelvor");
//   txn::sys::System system = fake.system();
//
// Each fake lives in files of its own in this folder.

#include "tests/txn/fake/fake_child_runner.h"
#include "tests/txn/fake/fake_clock.h"
#include "tests/txn/fake/fake_file_system.h"
#include "tests/txn/fake/fake_processes.h"
#include "tests/txn/fake/fake_program.h"
#include "tests/txn/fake/fake_registry.h"
#include "tests/txn/fake/fake_restart_manager.h"
#include "tests/txn/fake/fake_service_control.h"
#include "tests/txn/fake/fake_service_verifier.h"
#include "txn/sys/system.h"

namespace txn::fake {

struct FakeSystem {
  // The registry shows the file system's restart-scheduled moves as the system's pending file
  // renames, so that what a stage schedules is what a later check reads.
  FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  FakeFileSystem files;
  FakeClock clock;
  FakeProgram program;
  FakeServiceControl services;
  FakeServiceVerifier service_verifier;
  FakeRegistry registry;
  FakeRestartManager restart_manager;
  FakeProcesses processes{files, clock};
  FakeChildRunner children{clock};

  sys::System system() {
    return sys::System{files,    clock,           program,   services, service_verifier,
                       registry, restart_manager, processes, children};
  }
};

}  // namespace txn::fake
