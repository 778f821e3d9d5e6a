#include "managed_v3/runtime/win/core_process.h"

#include <boost/asio/windows/object_handle.hpp>

#include "common/win/wine_test_profile.h"
#include "managed_v3/controller/win/tcp_table_snapshot.h"
#include "managed_v3/identity/win/live_process.h"

namespace managed_v3::runtime::win {

namespace asio = boost::asio;

namespace {

// The process has ended: its handle is signalled, or it reports an exit code. (A process may
// end with the code STILL_ACTIVE itself; the wait tells that case apart.)
bool has_ended(HANDLE process) {
  if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
  DWORD code = 0;
  return ::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

}  // namespace

void DuplicatedCoreProcess::terminate(std::uint32_t exit_code) {
  // Whoever reaps the core learns how it ended.
  (void)::TerminateProcess(process_.get(), exit_code);
}

bool DuplicatedCoreProcess::is_running() const {
  return process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

common::IoResult<std::vector<controller::TcpRow>> DuplicatedCoreProcess::tcp_table() const {
  return controller::tcp_table_snapshot();
}

bool DuplicatedCoreProcess::owns(std::uint32_t reported_pid) const {
  return reported_pid == id_ ||
         common::win::wine_test_profile::stands_in_for_tcp_owner(reported_pid);
}

Win32CoreChild::~Win32CoreChild() {
  if (process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    (void)::TerminateProcess(process_.get(), 1);
  }
}

common::Result<bool, ErrorCode> Win32CoreChild::has_exited() {
  switch (::WaitForSingleObject(process_.get(), 0)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return common::fail(ErrorCode::CoreFailed);
  }
}

common::Result<void, ErrorCode> Win32CoreChild::terminate(std::uint32_t exit_code) {
  if (::TerminateProcess(process_.get(), exit_code)) return {};
  // The system refuses to end a process that has already ended; a refusal while it still runs is
  // a failure, or the wait for its exit would never end.
  if (::GetLastError() == ERROR_ACCESS_DENIED && has_ended(process_.get())) return {};
  return common::fail(ErrorCode::CoreFailed);
}

common::async::Awaitable<common::Result<void, ErrorCode>> Win32CoreChild::wait_exit() {
  if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
    co_return common::Result<void, ErrorCode>{};
  }
  // The wait gets a handle of its own, so that it never outlives the scheduler that serves it.
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, process_.get(), self, &copy, SYNCHRONIZE, FALSE, 0)) {
    co_return common::fail(ErrorCode::CoreFailed);
  }
  asio::windows::object_handle waiter(co_await asio::this_coro::executor, copy);
  auto [error] = co_await waiter.async_wait(common::async::as_tuple_awaitable);
  if (error) co_return common::fail(ErrorCode::CoreFailed);
  co_return common::Result<void, ErrorCode>{};
}

common::Result<std::shared_ptr<LiveCoreProcess>, ErrorCode> Win32CoreChild::duplicate_live() {
  auto reference = identity::duplicate_live_process(process_.get());
  if (!reference) return common::fail(ErrorCode::IdentityRejected);
  return std::shared_ptr<LiveCoreProcess>(
      std::make_shared<DuplicatedCoreProcess>(std::move(reference->handle), reference->process_id));
}

}  // namespace managed_v3::runtime::win
