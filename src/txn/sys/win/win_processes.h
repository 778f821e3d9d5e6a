#pragma once
// txn::sys::Processes over Win32: Toolhelp snapshots, OpenProcess, TerminateProcess and waits,
// the token's elevation and debug privilege, and the identity proofs of the service's identity
// code (trusted opens, file identity, process images, the old pipes).

#include "txn/sys/processes.h"

namespace txn::sys {

class WinProcesses final : public Processes {
 public:
  common::IoResult<bool> token_elevated() override;
  void enable_debug_privilege() override;
  common::IoResult<std::unique_ptr<CoreFile>> open_core_file(const Path& path) override;
  common::IoResult<ProcessSnapshot> snapshot() override;
  common::IoResult<std::optional<ProcessEntry>> first_process(
      const ProcessSnapshot& snapshot) override;
  common::IoResult<std::optional<ProcessEntry>> next_process(
      const ProcessSnapshot& snapshot) override;
  common::IoResult<ProcessHandle> open_process(std::uint32_t process_id,
                                               std::uint32_t access) override;
  WaitResult wait(const ProcessHandle& process, std::uint32_t milliseconds) override;
  common::IoResult<void> terminate(const ProcessHandle& process, std::uint32_t exit_code) override;
  common::IoResult<Path> image_path(const ProcessHandle& process) override;
  bool endpoints_absent() override;

 protected:
  void close(std::uintptr_t value) override;
};

}  // namespace txn::sys
