#pragma once
// A scripted Restart Manager for the installer's tests: files held by process ids, process images
// by id, and the codes each call answers when a test injects one. Every call is logged in a short
// text form ("start", "register <path>", "list <capacity>", "end", "image <pid>") so that tests
// check the sequence; sessions still open are counted.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "txn/sys/restart_manager.h"

namespace txn::fake {

class FakeRestartManager final : public sys::RestartManager {
 public:
  common::IoResult<sys::RmSession> start_session() override;
  common::IoResult<void> register_file(const sys::RmSession& session,
                                       const sys::Path& file) override;
  sys::RmList get_list(const sys::RmSession& session, std::uint32_t capacity) override;
  common::IoResult<void> end_session(sys::RmSession session) override;
  common::IoResult<sys::Path> process_image(std::uint32_t process_id) override;

  // The processes that hold a file (by exact path; a file registered in its verbatim "\\?\" form
  // is looked up without that prefix, as the system names the same file either way).
  std::map<sys::Path, std::vector<std::uint32_t>> holders;
  // The image path of each process; a process without one fails its lookup with 87 (it exited).
  std::map<std::uint32_t, sys::Path> images;
  // Failures of single calls: start, register and end answer these codes when set; the image
  // lookup of a process answers its code from image_errors.
  std::optional<std::uint32_t> start_error;
  std::optional<std::uint32_t> register_error;
  std::optional<std::uint32_t> end_error;
  std::map<std::uint32_t, std::uint32_t> image_errors;
  // Processes that start holding the registered file between two list calls, one entry per call.
  std::deque<std::vector<std::uint32_t>> newcomers;
  // Answers the next list calls with these codes instead (0 leaves a call as it is).
  std::deque<std::uint32_t> list_errors;

  const std::vector<std::string>& calls() const { return calls_; }
  std::size_t open_sessions() const { return sessions_.size(); }

 protected:
  void close(std::uintptr_t value) override;

 private:
  std::map<std::uintptr_t, std::vector<sys::Path>> sessions_;  // registered files per session
  std::vector<std::string> calls_;
  std::uintptr_t next_session_ = 0;
};

}  // namespace txn::fake
