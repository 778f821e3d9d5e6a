#pragma once
// The program interface over Win32 (GetModuleFileNameW, GetCurrentProcessId, CreateMutexW,
// WaitForSingleObject).

#include "txn/sys/program.h"

namespace txn::sys {

class WinProgram final : public Program {
 public:
  common::IoResult<Path> module_file_name() override;
  std::uint32_t process_id() override;
  common::IoResult<MutexHandle> create_mutex(const Path& name) override;
  MutexWait wait_mutex(const MutexHandle& mutex, std::uint32_t timeout_ms) override;

 protected:
  void close(std::uintptr_t value) override;
};

}  // namespace txn::sys
