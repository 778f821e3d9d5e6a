#pragma once
// A scripted process table for the installer's tests: processes with an id, the name a snapshot
// lists, an image path, and how each answers an open, a termination or an image query; snapshots
// that are taken at once and walked later (so they may be stale); waits that move the fake clock
// by their time-out while a process runs; the token's elevation; and the old pipes. The proofs of
// the core file and of a process's image go through the fake file system: a process runs the core
// when its image path opens to the same file id under the same final path.
//
//   txn::fake::FakeSystem fake;
//   fake.files.add_file(u"C:\\Apps\\Zelvor\\zelvor-mihomo.exe");
//   fake.processes.add(71, u"zelvor-mihomo.exe", u"C:\\Apps\\Zelvor\\zelvor-mihomo.exe");
//
// Every call is logged in a short text form ("snapshot", "open 71", "terminate 71", ...).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/txn/fake/fake_clock.h"
#include "tests/txn/fake/fake_file_system.h"
#include "txn/sys/processes.h"

namespace txn::fake {

struct FakeProcess {
  std::uint32_t pid = 0;
  std::u16string exe_name;  // as a snapshot lists it
  sys::Path image;          // as QueryFullProcessImageNameW answers it
  bool running = true;
  std::uint32_t exit_code = 0;
  // TerminateProcess succeeds, but the process goes on running.
  bool ignores_terminate = false;
  // Once terminated, the process ends only after this many milliseconds of waiting for it.
  std::optional<std::uint32_t> ends_after_wait_ms;
  bool terminated = false;
  // Ended and gone between a snapshot and the open: OpenProcess fails with 87.
  bool gone = false;
  // Ended (running is false) just after the next snapshot was taken: that snapshot still lists
  // it. Other ended processes, those terminated through a handle included, are not listed.
  bool ended_after_snapshot = false;
  std::optional<std::uint32_t> open_error;
  std::optional<std::uint32_t> terminate_error;
  std::optional<std::uint32_t> image_error;
  // The whole szExeFile field instead of exe_name padded with NULs (to list a field without one).
  std::optional<std::u16string> exe_field;
};

class FakeProcesses final : public sys::Processes {
 public:
  FakeProcesses(FakeFileSystem& files, FakeClock& clock);
  ~FakeProcesses() override;
  FakeProcesses(const FakeProcesses&) = delete;
  FakeProcesses& operator=(const FakeProcesses&) = delete;

  // Listed in snapshots in the order added, while running.
  FakeProcess& add(std::uint32_t pid, std::u16string exe_name, sys::Path image);
  FakeProcess* find(std::uint32_t pid);

  // The token.
  bool elevated = true;
  std::optional<std::uint32_t> elevation_error;
  // The snapshot: CreateToolhelp32Snapshot fails; the walk call for entry `at` (0 is the first
  // call) fails with `code`; `filler` idle processes are listed after the table.
  std::optional<std::uint32_t> snapshot_error;
  struct WalkError {
    std::size_t at = 0;
    std::uint32_t code = 0;
  };
  std::optional<WalkError> walk_error;
  std::size_t filler = 0;
  // How far every walk call moves the clock: a walk that takes its time on a busy machine.
  sys::Clock::Duration walk_call_time{};
  // The identity proofs: the core file's trusted open, and the trusted verification of an image
  // that is the core file.
  std::optional<common::IoError> core_file_error;
  std::optional<common::IoError> verify_error;
  // "\\.\pipe\zelvor-service" or "\\.\pipe\zelvor-mihomo" served by some process.
  bool old_pipe_present = false;

  const std::vector<std::string>& calls() const { return calls_; }
  bool called(const std::string& call) const;
  int debug_privilege_requests() const { return debug_privilege_requests_; }
  // Handles, snapshots, core files and proofs the code under test still holds.
  std::size_t open_objects() const { return handles_.size() + snapshots_.size() + *alive_; }

  common::IoResult<bool> token_elevated() override;
  void enable_debug_privilege() override;
  common::IoResult<std::unique_ptr<sys::CoreFile>> open_core_file(const sys::Path& path) override;
  common::IoResult<sys::ProcessSnapshot> snapshot() override;
  common::IoResult<std::optional<sys::ProcessEntry>> first_process(
      const sys::ProcessSnapshot& snapshot) override;
  common::IoResult<std::optional<sys::ProcessEntry>> next_process(
      const sys::ProcessSnapshot& snapshot) override;
  common::IoResult<sys::ProcessHandle> open_process(std::uint32_t process_id,
                                                    std::uint32_t access) override;
  sys::WaitResult wait(const sys::ProcessHandle& process, std::uint32_t milliseconds) override;
  common::IoResult<void> terminate(const sys::ProcessHandle& process,
                                   std::uint32_t exit_code) override;
  common::IoResult<sys::Path> image_path(const sys::ProcessHandle& process) override;
  bool endpoints_absent() override;

 protected:
  void close(std::uintptr_t value) override;

 private:
  class CoreFile;
  struct Snapshot {
    std::vector<sys::ProcessEntry> entries;
    std::size_t filler = 0;  // idle entries listed after them, made when walked
    std::size_t next = 0;
  };
  struct Handle {
    std::uint32_t pid = 0;
    std::uint32_t access = 0;
  };

  common::IoResult<std::optional<sys::ProcessEntry>> walk(const sys::ProcessSnapshot& snapshot,
                                                          bool first);
  // The process behind a handle, when the handle has all of `access`; errors as Win32 gives them.
  common::IoResult<FakeProcess*> process_for(const sys::ProcessHandle& handle,
                                             std::uint32_t access);

  FakeFileSystem& files_;
  FakeClock& clock_;
  std::deque<FakeProcess> processes_;
  std::map<std::uintptr_t, Snapshot> snapshots_;
  std::map<std::uintptr_t, Handle> handles_;
  std::uintptr_t next_handle_ = 0x700;
  std::vector<std::string> calls_;
  int debug_privilege_requests_ = 0;
  std::shared_ptr<std::size_t> alive_ = std::make_shared<std::size_t>(0);
};

}  // namespace txn::fake
