/*
 * Process-wide server cells, each guarded by its own mutex: the runtime is set once and read any
 * number of times, and the shutdown sender is stored and then taken out once.
 */
#include "managed_v3/server/cells.h"

namespace managed_v3::server {

bool ManagedRuntimeCell::set(std::shared_ptr<runtime::ManagedRuntime> runtime) {
  std::lock_guard lock(mutex_);
  // set_, not runtime_, marks the cell, so even a null runtime counts as set and every later call
  // returns false.
  if (set_) return false;
  set_ = true;
  runtime_ = std::move(runtime);
  return true;
}

std::shared_ptr<runtime::ManagedRuntime> ManagedRuntimeCell::get() const {
  std::lock_guard lock(mutex_);
  return runtime_;
}

void ListenerShutdownCell::store(common::async::OneShotSignal::Sender sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

std::optional<common::async::OneShotSignal::Sender> ListenerShutdownCell::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(sender_, std::nullopt);
}

ServerCells& process_cells() {
  static ServerCells* const cells = new ServerCells();
  return *cells;
}

}  // namespace managed_v3::server
