#pragma once
// The installer's own process, faked: its executable path (or the error reading it gives), its
// process id, and named mutexes that another process may hold or may have abandoned.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "txn/sys/program.h"

namespace txn::fake {

class FakeProgram final : public sys::Program {
 public:
  void set_module_file_name(sys::Path path) { module_ = std::move(path); }
  void fail_module_file_name(std::uint32_t code) { module_error_ = code; }
  void set_process_id(std::uint32_t id) { process_id_ = id; }

  // Another process holds the mutex: waits time out until it is released.
  void hold_mutex_elsewhere(const sys::Path& name) { mutexes_[name].held_elsewhere = true; }
  void release_mutex_elsewhere(const sys::Path& name) { mutexes_[name].held_elsewhere = false; }
  // The process that held the mutex ended without releasing it: the next wait gets it abandoned.
  void abandon_mutex(const sys::Path& name) {
    mutexes_[name].held_elsewhere = false;
    mutexes_[name].abandoned = true;
  }
  void fail_create_mutex(std::uint32_t code) { create_error_ = code; }
  void fail_wait_mutex(std::uint32_t code) { wait_error_ = code; }

  // Whether this process owns the mutex now (through a handle that is still open).
  bool owns_mutex(const sys::Path& name) const;
  // The time-out of every wait on a mutex, in the order asked.
  const std::vector<std::uint32_t>& mutex_wait_timeouts() const { return wait_timeouts_; }
  std::size_t open_handles() const { return handles_.size(); }

  common::IoResult<sys::Path> module_file_name() override;
  std::uint32_t process_id() override { return process_id_; }
  common::IoResult<sys::MutexHandle> create_mutex(const sys::Path& name) override;
  sys::MutexWait wait_mutex(const sys::MutexHandle& mutex, std::uint32_t timeout_ms) override;

 protected:
  void close(std::uintptr_t value) override;

 private:
  struct Mutex {
    bool held_elsewhere = false;
    bool abandoned = false;
    std::optional<std::uintptr_t> owner;  // the handle of ours that acquired it
  };

  sys::Path module_ =
      u"C:\\Apps\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef\\"
      u"zelvor-service-install.exe";
  std::optional<std::uint32_t> module_error_;
  std::uint32_t process_id_ = 4242;
  std::optional<std::uint32_t> create_error_;
  std::optional<std::uint32_t> wait_error_;
  std::map<sys::Path, Mutex> mutexes_;
  std::vector<std::uint32_t> wait_timeouts_;
  std::map<std::uintptr_t, sys::Path> handles_;
  std::uintptr_t next_handle_ = 0x900;
};

}  // namespace txn::fake
