#pragma once
// A core process for tests: its liveness, its id and its TCP table are set by the test.

#include <functional>
#include <utility>
#include <vector>

#include "managed_v3/controller/core_process_view.h"
#include "managed_v3/controller/errors.h"

namespace managed_v3::controller::testing {

class FakeCoreProcessView final : public CoreProcessView {
 public:
  std::uint32_t id() const override { return pid; }
  bool is_running() const override { return running; }
  common::IoResult<std::vector<TcpRow>> tcp_table() const override {
    ++snapshots;
    if (table) return table();
    return std::vector<TcpRow>{};
  }

  std::uint32_t pid = 4242;
  bool running = true;
  std::function<common::IoResult<std::vector<TcpRow>>()> table;
  mutable int snapshots = 0;
};

}  // namespace managed_v3::controller::testing
