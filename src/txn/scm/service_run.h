#pragma once
// Starting "zelvor_service", waiting until it runs, and stopping it once it is proven to be the
// install's own. Waits poll the status at most every 100 ms on the given clock and end at the
// caller's time-out (30 seconds from every caller).

#include <chrono>
#include <memory>
#include <string_view>

#include "common/io_error.h"
#include "txn/sys/clock.h"
#include "txn/sys/service_control.h"

namespace txn::scm {

inline constexpr std::chrono::milliseconds kStatusPollInterval{100};

// Sleeps the smaller of the time left before `deadline` and one poll interval; false when no time
// is left.
bool pause_before_next_poll(sys::Clock& clock, sys::Clock::Instant deadline);

// StartServiceW; a service that already runs counts as started.
common::IoResult<void> start_service(sys::ServiceControl& services);

// The service reached SERVICE_RUNNING before the time-out; any other state, stopped included,
// keeps the wait going until "service start timeout" (timed out).
common::IoResult<void> wait_running(sys::ServiceControl& services, sys::Clock& clock,
                                    sys::Clock::Duration timeout);

// Proves that the installed service is the install's own, from the binary path it is configured
// with: the proof a stop takes first, also taken by an update before it changes anything. A
// service that is not installed fails with ERROR_SERVICE_DOES_NOT_EXIST; a refused proof with
// "unsafe_installation" or "service_identity_rejected". The proof holds what it examined open.
common::IoResult<std::unique_ptr<sys::ServiceProof>> prove_installed_service(
    sys::ServiceControl& services);

// Proves the installed service from its configured binary path, sends STOP unless it is already
// stopped or stopping (after checking its process is still the proven one), and waits until it
// is stopped and its process has ended. A service that is not installed fails with
// ERROR_SERVICE_DOES_NOT_EXIST; a failed proof ("unsafe_installation",
// "service_identity_rejected") stops nothing; "service stop timeout" (timed out) at the end.
common::IoResult<void> stop_and_wait(sys::ServiceControl& services, sys::Clock& clock,
                                     sys::Clock::Duration timeout);

// The binary path with every leading and trailing double quote removed.
std::string_view unquoted(std::string_view binary_path);

}  // namespace txn::scm
