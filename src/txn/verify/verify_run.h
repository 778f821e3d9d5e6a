#pragma once
// The run time of one verification, built for that call alone: a single-threaded scheduler
// driven by the calling thread, with I/O and timers, and at most 512 threads for blocking jobs.
//
// Tearing it down never waits for a blocking job. A job whose wait has timed out may still be
// inside an operating-system call (an open of the pipe, a query of a process); it keeps its
// thread, detached, and when the call returns it drops what it produced on that thread, closing
// every handle, without touching the run time again. The installer's thread therefore returns
// as soon as the verification has decided.

#include <memory>
#include <string>

#include "common/async/clock.h"
#include "common/io_error.h"
#include "managed_v3/client/service_client.h"
#include "managed_v3/client/verified_pipe.h"
#include "txn/sys/service_control.h"

namespace txn::verify {

inline constexpr std::size_t kMaxBlockingThreads = 512;

// Runs txn::verify::verify_started_service to its end on a run time of its own and returns its
// outcome as the engine records it (into_io_error). A run time that cannot be built fails with
// its I/O error.
common::IoResult<void> run_verification(sys::ServiceControl& services,
                                        std::shared_ptr<managed_v3::client::PipeOpener> opener,
                                        std::u16string expected_binary_path,
                                        managed_v3::client::Duration budget);

// The same on a given clock (the one above uses the system's): every deadline and pause of the
// verification is read from it, while its blocking jobs and their completions stay real. The
// clock is used on the calling thread only.
common::IoResult<void> run_verification(sys::ServiceControl& services,
                                        std::shared_ptr<managed_v3::client::PipeOpener> opener,
                                        std::u16string expected_binary_path,
                                        managed_v3::client::Duration budget,
                                        common::async::Clock& clock);

}  // namespace txn::verify
