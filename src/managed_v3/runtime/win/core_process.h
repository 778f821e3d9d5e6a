#pragma once
// The core process behind Win32 handles: the started child that the core slot owns, and the
// second reference to it that the runtime and the controller client share.

#include <windows.h>

#include <cstdint>
#include <memory>

#include "common/win/handles.h"
#include "managed_v3/runtime/core_platform.h"

namespace managed_v3::runtime::win {

// The duplicated process handle: the runtime ends the core through it on a stop; the controller
// client asks it whether the core runs and whether a TCP row belongs to the core.
class DuplicatedCoreProcess final : public LiveCoreProcess {
 public:
  DuplicatedCoreProcess(common::win::UniqueHandle process, DWORD process_id)
      : process_(std::move(process)), id_(process_id) {}

  void terminate(std::uint32_t exit_code) override;
  std::uint32_t id() const override { return id_; }
  bool is_running() const override;
  common::IoResult<std::vector<controller::TcpRow>> tcp_table() const override;
  bool owns(std::uint32_t reported_pid) const override;

 private:
  common::win::UniqueHandle process_;
  DWORD id_;
};

// The started core. Releasing it terminates a core that still runs, then closes its own job.
class Win32CoreChild final : public CoreChild {
 public:
  Win32CoreChild(common::win::UniqueHandle process, DWORD process_id, common::win::JobHandle job)
      : job_(std::move(job)), process_(std::move(process)), id_(process_id) {}
  ~Win32CoreChild() override;

  common::Result<bool, ErrorCode> has_exited() override;
  common::Result<void, ErrorCode> terminate(std::uint32_t exit_code) override;
  common::async::Awaitable<common::Result<void, ErrorCode>> wait_exit() override;
  common::Result<std::shared_ptr<LiveCoreProcess>, ErrorCode> duplicate_live() override;

  DWORD id() const { return id_; }
  bool has_job() const { return job_.valid(); }

 private:
  // Declared first, so closed after the process handle.
  common::win::JobHandle job_;
  common::win::UniqueHandle process_;
  DWORD id_;
};

}  // namespace managed_v3::runtime::win
