#pragma once
// Whether a freshly started service has come up, as the verification polls it.

#include <cstdint>

#include "common/result.h"
#include "managed_v3/client/errors.h"
#include "txn/sys/service_control.h"

namespace txn::verify {

enum class StartState {
  pending,  // SERVICE_START_PENDING
  running,  // SERVICE_RUNNING
};

// QueryServiceStatusEx of the open service: start pending or running, or why the service is
// not coming up: ScmQuery with the call's Windows error (0 for a state outside 1 to 7),
// StoppedSpecific with the service-specific code when the Win32 exit code is
// ERROR_SERVICE_SPECIFIC_ERROR (1066), StoppedWin32 with the Win32 exit code otherwise, and
// NotRunning for stop or pause pending or paused.
common::Result<StartState, managed_v3::client::StartupError> query_start_state(
    sys::ServiceControl& services, const sys::ServiceHandle& service);

}  // namespace txn::verify
