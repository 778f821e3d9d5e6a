#pragma once
// The running core process as the controller client sees it: its id, whether it still runs, and
// the system's TCP table in which a controller connection must show as held by this process.
// The runtime provides the platform's implementation; tests provide fakes.

#include <cstdint>
#include <vector>

#include "common/io_error.h"
#include "managed_v3/controller/tcp_row.h"

namespace managed_v3::controller {

class CoreProcessView {
 public:
  virtual ~CoreProcessView() = default;

  virtual std::uint32_t id() const = 0;
  // True while the process runs; false once it has ended or when it cannot be asked. Never waits.
  virtual bool is_running() const = 0;
  // A snapshot of the system's IPv4 TCP table; every failure is "controller_failed".
  virtual common::IoResult<std::vector<TcpRow>> tcp_table() const = 0;
  // Whether a table row's owning process id names this process.
  virtual bool owns(std::uint32_t reported_pid) const { return reported_pid == id(); }
};

}  // namespace managed_v3::controller
