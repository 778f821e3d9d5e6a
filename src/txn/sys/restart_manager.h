#pragma once
// The Restart Manager as the installer's portable code reaches it, one call per method, and the
// image path of a process by its id: enough to ask which processes hold a file
// (txn::fs::query_holders) and to name them. The Win32 implementation is
// win/win_restart_manager.h.

#include <cstdint>
#include <vector>

#include "common/io_error.h"
#include "txn/sys/file_system.h"
#include "txn/sys/owned_handle.h"

namespace txn::sys {

class RestartManager;

// A Restart Manager session, owned: dropping it ends the session (its result unseen). Code that
// needs the result ends it with RestartManager::end_session.
using RmSession = OwnedHandle<RestartManager>;

// What one RmGetList call answered.
struct RmList {
  // The call's own result: 0, kErrorMoreData (the buffer was too small) or another code.
  std::uint32_t status = 0;
  // The number of processes the call reported as needed.
  std::uint32_t needed = 0;
  // The process ids of the records the call filled in, in their order (at most the capacity).
  std::vector<std::uint32_t> process_ids;
};

class RestartManager {
 public:
  virtual ~RestartManager() = default;

  // RmStartSession(flags 0) with a zeroed session key; a non-zero result is the error.
  virtual common::IoResult<RmSession> start_session() = 0;
  // RmRegisterResources(session, this one file, no processes, no services).
  virtual common::IoResult<void> register_file(const RmSession& session, const Path& file) = 0;
  // RmGetList(session) with room for `capacity` records (0: no buffer).
  virtual RmList get_list(const RmSession& session, std::uint32_t capacity) = 0;
  // RmEndSession; the session is given up whatever the result.
  virtual common::IoResult<void> end_session(RmSession session) = 0;

  // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, no inheritance, id), then
  // QueryFullProcessImageNameW(flags 0): the full image path, or the error of the call that
  // failed.
  virtual common::IoResult<Path> process_image(std::uint32_t process_id) = 0;

 protected:
  friend class OwnedHandle<RestartManager>;
  // Ends a session that was dropped without end_session.
  virtual void close(std::uintptr_t value) = 0;
};

}  // namespace txn::sys
