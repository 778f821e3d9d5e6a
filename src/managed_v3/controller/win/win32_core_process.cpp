#include "managed_v3/controller/win/win32_core_process.h"

#include "common/win/wine_test_profile.h"
#include "managed_v3/controller/win/tcp_table_snapshot.h"

namespace managed_v3::controller {

bool Win32CoreProcess::is_running() const {
  // Anything but "still waiting" (ended, or a failed wait) counts as ended.
  return process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

common::IoResult<std::vector<TcpRow>> Win32CoreProcess::tcp_table() const {
  return tcp_table_snapshot();
}

bool Win32CoreProcess::owns(std::uint32_t reported_pid) const {
  return reported_pid == id_ ||
         common::win::wine_test_profile::stands_in_for_tcp_owner(reported_pid);
}

}  // namespace managed_v3::controller
