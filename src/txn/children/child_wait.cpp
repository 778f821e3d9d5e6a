/*
 * Bounded waiting for a child through the StartedChild interface: the time-out is turned into
 * milliseconds, and when it passes the job is terminated and the child gets a second bounded wait
 * before the outcome is chosen.
 */
#include "txn/children/child_wait.h"

namespace txn::children {

std::uint32_t wait_milliseconds(std::chrono::nanoseconds timeout) {
  // A zero or negative time-out becomes 0, a poll that returns at once; a positive one below 1 ms
  // also rounds down to 0.
  if (timeout <= std::chrono::nanoseconds::zero()) return 0;
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // The cap keeps the value below INFINITE: a time-out of 50 days (4,320,000,000 ms) waits
  // 0xFFFFFFFE ms instead of wrapping or waiting forever.
  if (static_cast<std::uint64_t>(milliseconds) >= kLongestWaitMilliseconds) {
    return kLongestWaitMilliseconds;
  }
  return static_cast<std::uint32_t>(milliseconds);
}

ChildOutcome await_child(StartedChild& child, std::chrono::nanoseconds timeout) {
  const sys::WaitResult waited = child.wait(wait_milliseconds(timeout));
  switch (waited.kind) {
    case sys::WaitResult::Kind::signalled: {
      auto code = child.exit_code();
      return code ? ChildOutcome::exited(*code) : ChildOutcome::failed(code.error());
    }
    case sys::WaitResult::Kind::failed:
      return ChildOutcome::failed(waited.error);
    case sys::WaitResult::Kind::timed_out:
      break;
  }
  // The child's exit code is 1 after termination; a failed termination returns at once, without
  // the second wait.
  if (const std::uint32_t error = child.terminate_job(1); error != 0) {
    return ChildOutcome::failed(error);
  }
  const sys::WaitResult ended = child.wait(wait_milliseconds(kEndAfterTermination));
  // A second time-out still gives timed_out; only a failed wait changes the result.
  if (ended.kind == sys::WaitResult::Kind::failed) return ChildOutcome::failed(ended.error);
  return ChildOutcome::timed_out();
}

}  // namespace txn::children
