/*
 * Starts and stops the service and waits on its status by polling on an injected Clock. Each wait
 * fixes a deadline, reads the status through query_status, and calls pause_before_next_poll
 * between polls, which never sleeps past the deadline. A stop first takes a proof built from the
 * configured binary path and holds it throughout. The proof checks the process before STOP is sent
 * and checks that the process has ended once the status shows stopped.
 */
#include "txn/scm/service_run.h"

#include <algorithm>

#include "txn/scm/config_mapping.h"
#include "txn/scm/service_query.h"
#include "txn/sys/win32_error.h"

namespace txn::scm {
namespace {

common::Failure<common::IoError> timed_out(std::string_view text) {
  return common::fail(common::io_error(common::IoErrorKind::timed_out, text));
}

}  // namespace

bool pause_before_next_poll(sys::Clock& clock, sys::Clock::Instant deadline) {
  const auto now = clock.now();
  if (now >= deadline) return false;
  // Example: with 250 ms left, the polls sleep 100, 100 and 50 ms; the next call finds the
  // deadline reached and returns false.
  clock.sleep(std::min<sys::Clock::Duration>(deadline - now, kStatusPollInterval));
  return true;
}

std::string_view unquoted(std::string_view binary_path) {
  // Example: "\"C:\\app\\svc.exe\"" becomes C:\app\svc.exe. A text made only of quotes, or an
  // empty text, becomes empty.
  const std::size_t first = binary_path.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  const std::size_t last = binary_path.find_last_not_of('"');
  // last cannot be npos here, because first already found a character that is not a quote.
  return binary_path.substr(first, last - first + 1);
}

common::IoResult<void> start_service(sys::ServiceControl& services) {
  auto service = open_service(services, sys::kServiceStart);
  if (!service) return common::fail(std::move(service).error());
  auto started = services.start(*service);
  // ERROR_SERVICE_ALREADY_RUNNING becomes success; any other StartServiceW error is returned as it
  // is.
  if (!started && sys::win32_code(started.error()) == sys::kErrorServiceAlreadyRunning) return {};
  return started;
}

common::IoResult<void> wait_running(sys::ServiceControl& services, sys::Clock& clock,
                                    sys::Clock::Duration timeout) {
  auto service = open_service(services, sys::kServiceQueryStatus);
  if (!service) return common::fail(std::move(service).error());
  // The deadline is taken after the open, so the time spent opening does not count against the
  // timeout.
  const auto deadline = clock.now() + timeout;
  for (;;) {
    auto status = query_status(services, *service);
    if (!status) return common::fail(std::move(status).error());
    // A service that stops while it is awaited shows only as the time-out.
    if (status->current_state == sys::kServiceRunning) return {};
    if (!pause_before_next_poll(clock, deadline)) return timed_out("service start timeout");
  }
}

common::IoResult<std::unique_ptr<sys::ServiceProof>> prove_installed_service(
    sys::ServiceControl& services) {
  auto installed = query_config(services);
  if (!installed) return common::fail(std::move(installed).error());
  // A missing service is reported with the same Win32 error an open would give, so callers only
  // need to test one code.
  if (!*installed) return common::fail(sys::win32_error(sys::kErrorServiceDoesNotExist));

  // The quotes are stripped and a NUL is refused before the path reaches the proof.
  auto binary = to_wide_value(unquoted((*installed)->config.binary_path));
  if (!binary) return common::fail(std::move(binary).error());
  return services.prove_installed_service(*binary);
}

common::IoResult<void> stop_and_wait(sys::ServiceControl& services, sys::Clock& clock,
                                     sys::Clock::Duration timeout) {
  // Holds the examined files, the process and a service handle until the stop is over.
  auto proof = prove_installed_service(services);
  if (!proof) return common::fail(std::move(proof).error());

  auto service = open_service(services, sys::kServiceStop | sys::kServiceQueryStatus);
  if (!service) return common::fail(std::move(service).error());
  const auto deadline = clock.now() + timeout;

  auto status = query_status(services, *service);
  if (!status) return common::fail(std::move(status).error());
  // A service that is already stopped or stop pending gets no STOP; the loop below only waits for
  // it.
  if (status->current_state != sys::kServiceStopped &&
      status->current_state != sys::kServiceStopPending) {
    // The process is checked immediately before STOP, so STOP is sent only while the process is
    // still the proven one.
    if (auto same = (*proof)->process_unchanged(); !same) return same;
    if (auto sent = services.control_stop(*service); !sent) return sent;
  }
  for (;;) {
    status = query_status(services, *service);
    if (!status) return common::fail(std::move(status).error());
    // Reaching stopped is not enough by itself: the result is process_gone, the proof's check that
    // the process has ended.
    if (status->current_state == sys::kServiceStopped) return (*proof)->process_gone();
    if (!pause_before_next_poll(clock, deadline)) return timed_out("service stop timeout");
  }
}

}  // namespace txn::scm
