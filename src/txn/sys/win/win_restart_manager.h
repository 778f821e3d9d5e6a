#pragma once
// txn::sys::RestartManager over the Win32 Restart Manager (rstrtmgr) and the process image query.

#include "txn/sys/restart_manager.h"

namespace txn::sys {

class WinRestartManager final : public RestartManager {
 public:
  common::IoResult<RmSession> start_session() override;
  common::IoResult<void> register_file(const RmSession& session, const Path& file) override;
  RmList get_list(const RmSession& session, std::uint32_t capacity) override;
  common::IoResult<void> end_session(RmSession session) override;
  common::IoResult<Path> process_image(std::uint32_t process_id) override;

 protected:
  void close(std::uintptr_t value) override;
};

}  // namespace txn::sys
