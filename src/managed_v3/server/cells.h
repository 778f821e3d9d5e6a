#pragma once
// The two process-wide cells of the pipe server: the managed runtime, set once by the start-up,
// and the sending end of the listener's shutdown signal, taken out by the shutdown.

#include <memory>
#include <mutex>
#include <optional>

#include "common/async/oneshot_signal.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::server {

class ManagedRuntimeCell {
 public:
  // Stores the runtime; false (and the cell unchanged) when it was set before.
  bool set(std::shared_ptr<runtime::ManagedRuntime> runtime);
  std::shared_ptr<runtime::ManagedRuntime> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<runtime::ManagedRuntime> runtime_;
  bool set_ = false;
};

class ListenerShutdownCell {
 public:
  // Stores the sending end; one already stored is released, which fires its receiver.
  void store(common::async::OneShotSignal::Sender sender);
  // Takes the sending end out, leaving the cell empty.
  std::optional<common::async::OneShotSignal::Sender> take();

 private:
  std::mutex mutex_;
  std::optional<common::async::OneShotSignal::Sender> sender_;
};

struct ServerCells {
  ManagedRuntimeCell managed_runtime_cell;
  ListenerShutdownCell listener_shutdown_cell;
};

// The process's cells. They are never destroyed: the runtime stays in its cell for the rest of
// the process's life, past the run time it ran on.
ServerCells& process_cells();

}  // namespace managed_v3::server
