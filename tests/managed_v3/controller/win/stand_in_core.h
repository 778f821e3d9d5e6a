#pragma once
// Runs the stand-in core for a test: a private copy of "zelvor-mihomo.exe" in a fresh folder with
// its fault switches and a generation folder holding "managed.yaml", started as the service
// starts the core and kept in a kill-on-close job.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "common/async/clock.h"
#include "common/win/handles.h"
#include "managed_v3/controller/core_handle.h"
#include "managed_v3/runtime/win/core_process.h"

namespace managed_v3::controller::testing {

// Longer than any machine takes to end a process that is ending, or to start one: a hang guard
// for waits that end at an event, never a time-out that a test expects to reach.
inline constexpr DWORD kEndedWithin = 60000;

struct StandInOptions {
  std::vector<std::string> nodes = {"alpha", "beta \"b\"", "gamma/\xC3\xA9"};
  std::string selected = "alpha";
  bool smart_split = false;
  bool tun = false;
  std::string faults;  // the lines of zelvor-mihomo.faults
  bool wait_until_listening = true;
};

class StandInCore {
 public:
  explicit StandInCore(StandInOptions options);
  ~StandInCore();
  StandInCore(const StandInCore&) = delete;
  StandInCore& operator=(const StandInCore&) = delete;

  bool started() const { return process_.valid(); }
  DWORD pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }
  const std::wstring& generation_folder() const { return generation_; }
  HANDLE process() const { return process_.get(); }

  // The service's record of a running core, over a duplicate of the process handle.
  std::shared_ptr<runtime::win::DuplicatedCoreProcess> core_process() const;
  // A handle for this core with the given generation flag, timed on the given clock.
  std::shared_ptr<const CoreHandle> handle(GenerationFlag flag,
                                           std::shared_ptr<common::async::Clock> clock) const;

  // Ends the core and waits for it.
  void stop();
  // Waits for the core to exit by itself; its exit code, or STILL_ACTIVE on time-out.
  DWORD wait_exit(DWORD ms);
  // Starts the same copy again (for crash counters).
  void restart();

  // The contents of a file the core writes beside its executable ("zelvor-mihomo.requests",
  // "zelvor-mihomo.starts"); empty while there is none.
  std::string core_file(const wchar_t* name) const;
  // How many starts of the core have opened the controller port so far.
  std::size_t listening_starts() const;
  // Creates an empty file beside the core's executable (for the "listen_when_file" switch).
  void create_core_file(const wchar_t* name) const;

 private:
  void launch();

  StandInOptions options_;
  std::wstring root_;
  std::wstring generation_;
  std::wstring exe_;
  std::uint16_t port_ = 0;
  std::string secret_;
  common::win::JobHandle job_;
  common::win::UniqueHandle process_;
  DWORD pid_ = 0;
};

// The UTF-8 text of a path.
std::string utf8(const std::wstring& text);

// Whether a file exists.
bool file_exists(const std::wstring& path);

}  // namespace managed_v3::controller::testing
