/*
 * Translates one service status query into a start state, or into a StartupError that says why the
 * service is not coming up.
 */
#include "txn/verify/start_state.h"

#include "txn/sys/win32_error.h"

namespace txn::verify {

using managed_v3::client::StartupError;

common::Result<StartState, StartupError> query_start_state(sys::ServiceControl& services,
                                                           const sys::ServiceHandle& service) {
  auto status = services.query_status(service);
  if (!status) {
    // The query's Windows code is passed on reinterpreted as a signed 32-bit value.
    return common::fail(
        StartupError::scm_query(static_cast<std::int32_t>(status.error().os_error)));
  }
  switch (status->current_state) {
    case sys::kServiceStartPending:
      return StartState::pending;
    case sys::kServiceRunning:
      return StartState::running;
    case sys::kServiceStopped:
      // With ERROR_SERVICE_SPECIFIC_ERROR the Win32 code says nothing by itself; the reason lies
      // in the service-specific exit code.
      if (status->win32_exit_code == sys::kErrorServiceSpecificError) {
        return common::fail(StartupError::stopped_specific(status->service_specific_exit_code));
      }
      return common::fail(StartupError::stopped_win32(status->win32_exit_code));
    case sys::kServiceStopPending:
    case sys::kServiceContinuePending:
    case sys::kServicePausePending:
    case sys::kServicePaused:
      return common::fail(StartupError::not_running());
    default:
      // Code 0 marks an unknown state rather than a failed call.
      return common::fail(StartupError::scm_query(0));
  }
}

}  // namespace txn::verify
