#pragma once
// Waiting for a started child within its time limit, and ending it when the limit passes: the
// decisions of a child run after CreateProcessW, over the few calls it makes on the child's
// process and job, so that they are tested natively. Every wait is bounded, also the one for the
// child to end after its job was terminated.

#include <chrono>
#include <cstdint>

#include "common/result.h"
#include "txn/children/child_outcome.h"
#include "txn/sys/wait_result.h"

namespace txn::children {

// WaitForSingleObject's largest finite time-out (one below INFINITE).
inline constexpr std::uint32_t kLongestWaitMilliseconds = 0xFFFFFFFE;
// How long a child whose job was terminated may take to end.
inline constexpr std::chrono::seconds kEndAfterTermination{5};

// The calls a run makes on its started child and the child's job.
class StartedChild {
 public:
  virtual ~StartedChild() = default;
  // WaitForSingleObject(process, milliseconds).
  virtual sys::WaitResult wait(std::uint32_t milliseconds) = 0;
  // GetExitCodeProcess: the code, or the call's last error.
  virtual common::Result<std::uint32_t, std::uint32_t> exit_code() = 0;
  // TerminateJobObject(job, exit code): 0, or the call's last error.
  virtual std::uint32_t terminate_job(std::uint32_t exit_code) = 0;
};

// A time-out in whole milliseconds (rounded down), capped at kLongestWaitMilliseconds; a
// negative one is 0.
std::uint32_t wait_milliseconds(std::chrono::nanoseconds timeout);

// Exited(code) when the child ends within the time-out. Otherwise its job is terminated with
// exit code 1 and the child is given kEndAfterTermination to end: TimedOut, also when it has not
// ended by then (closing the job, which the run does next, ends it). A failed wait, exit-code
// read or termination: Failed(its error).
ChildOutcome await_child(StartedChild& child, std::chrono::nanoseconds timeout);

}  // namespace txn::children
