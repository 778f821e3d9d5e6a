#pragma once
// The core process behind a process handle: liveness by a zero-time-out wait, ownership through
// the system's TCP table.

#include <windows.h>

#include <memory>

#include "common/win/handles.h"
#include "managed_v3/controller/core_process.h"

namespace managed_v3::controller {

class Win32CoreProcess final : public CoreProcess {
 public:
  // Takes ownership of a handle with at least SYNCHRONIZE access.
  Win32CoreProcess(common::win::UniqueHandle process, DWORD process_id)
      : process_(std::move(process)), id_(process_id) {}

  std::uint32_t id() const override { return id_; }
  bool is_running() const override;
  common::IoResult<std::vector<TcpRow>> tcp_table() const override;
  bool owns(std::uint32_t reported_pid) const override;

  HANDLE handle() const { return process_.get(); }

 private:
  common::win::UniqueHandle process_;
  DWORD id_;
};

}  // namespace managed_v3::controller
