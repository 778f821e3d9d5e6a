/*
 * Keeps each named mutex's state in one map and our handles in another, mapping handle value to
 * name. `wait_mutex` resolves a handle to its mutex and records that handle as owner, and `close`
 * drops ownership only when the closing handle is the owner. The timeout of every wait is
 * recorded, failing waits included.
 */
#include "tests/txn/fake/fake_program.h"

#include "txn/sys/win32_error.h"

namespace txn::fake {

bool FakeProgram::owns_mutex(const sys::Path& name) const {
  const auto it = mutexes_.find(name);
  return it != mutexes_.end() && it->second.owner.has_value();
}

common::IoResult<sys::Path> FakeProgram::module_file_name() {
  if (module_error_) return common::fail(sys::win32_error(*module_error_));
  return module_;
}

common::IoResult<sys::MutexHandle> FakeProgram::create_mutex(const sys::Path& name) {
  if (create_error_) return common::fail(sys::win32_error(*create_error_));
  const std::uintptr_t value = next_handle_++;
  handles_[value] = name;
  // Touching the map entry makes the mutex exist, so `owns_mutex` and later waits find it.
  mutexes_[name];
  return sys::MutexHandle(this, value);
}

sys::MutexWait FakeProgram::wait_mutex(const sys::MutexHandle& mutex, std::uint32_t timeout_ms) {
  wait_timeouts_.push_back(timeout_ms);
  if (wait_error_) return {sys::MutexWait::Kind::failed, *wait_error_};
  const auto handle = handles_.find(mutex.value());
  if (handle == handles_.end()) return {sys::MutexWait::Kind::failed, sys::kErrorInvalidHandle};
  Mutex& state = mutexes_[handle->second];
  // A mutex held elsewhere times out and leaves any owner recorded here unchanged.
  if (state.held_elsewhere) return {sys::MutexWait::Kind::timeout, 0};
  // An abandoned mutex is acquired once as abandoned; the flag is cleared, so the next wait
  // reports a plain acquisition.
  const bool abandoned = std::exchange(state.abandoned, false);
  state.owner = mutex.value();
  return {abandoned ? sys::MutexWait::Kind::abandoned : sys::MutexWait::Kind::acquired, 0};
}

void FakeProgram::close(std::uintptr_t value) {
  const auto handle = handles_.find(value);
  if (handle == handles_.end()) return;
  Mutex& state = mutexes_[handle->second];
  if (state.owner == value) state.owner.reset();
  handles_.erase(handle);
}

}  // namespace txn::fake
