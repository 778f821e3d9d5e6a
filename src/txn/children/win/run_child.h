#pragma once
// A child run in Win32: the program started by CreateProcessW as a member of a new kill-on-close
// job from its creation (PROC_THREAD_ATTRIBUTE_JOB_LIST), without a window and without inherited
// handles, with an environment of nothing but SystemRoot, from the given working folder; then
// waited for within the time-out and ended with its job when that passes. The job, process and
// thread handles and the attribute list are released before the call returns, and closing the
// job ends every process the child started.

#include <windows.h>

#include <chrono>
#include <span>
#include <string>

#include "txn/children/child_outcome.h"
#include "txn/sys/file_system.h"

namespace txn::children {

// Failed(87) for a NUL in the program path, the working folder or an argument; Failed(last error)
// when the Windows folder cannot be read or the job, its limit, the attribute list or the process
// cannot be created; otherwise as await_child tells.
ChildOutcome run_child(const sys::Path& program, std::span<const std::u16string> arguments,
                       const sys::Path& working_folder, std::chrono::nanoseconds timeout);

namespace detail {
using CreateProcessFunction = decltype(&::CreateProcessW);
// run_child with the system's process creation supplied, so that tests can see its arguments:
// Wine reads the attribute list whatever size the start-up information gives, so that size shows
// nowhere else.
ChildOutcome run_child_with(CreateProcessFunction create, const sys::Path& program,
                            std::span<const std::u16string> arguments,
                            const sys::Path& working_folder, std::chrono::nanoseconds timeout);
}  // namespace detail

}  // namespace txn::children
