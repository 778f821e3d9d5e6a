/*
 * Polls a started service until it runs, then proves that it answers over its pipe, all within one
 * deadline fixed at entry. While the start is pending, the loop pauses one poll interval between
 * queries. Once the service runs, the capabilities-then-status handshake races a timer set at the
 * deadline. A pipe that is not ready sends control back to polling, and into_io_error turns the
 * final ClientError into an IoError.
 */
#include "txn/verify/verification.h"

#include <algorithm>

#include "common/async/select.h"
#include "managed_v3/client/response_checks.h"
#include "txn/scm/service_query.h"
#include "txn/sys/win32_error.h"
#include "txn/verify/start_state.h"

namespace txn::verify {
namespace {

using common::async::Awaitable;
using managed_v3::client::CapabilityRefusal;
using managed_v3::client::Instant;
using managed_v3::client::ServiceClient;
using managed_v3::client::StartupError;

// Every deadline miss in this file ends with this same text failure.
common::Failure<ClientError> start_timeout() {
  return managed_v3::client::fail_text(managed_v3::client::kStartTimeoutText);
}

// A failed open of the service manager or the service counts as a failed status query.
ClientError scm_query_failure(const common::IoError& error) {
  return ClientError(StartupError::scm_query(static_cast<std::int32_t>(error.os_error)));
}

// One request of the handshake, sent and answered before the deadline.
Awaitable<ClientResult<managed_v3::ResponseEnvelope>> ask(ServiceClient& client,
                                                          managed_v3::Request op,
                                                          Instant deadline) {
  common::async::Clock& clock = client.system().clock;
  // Checked before sending, so no request starts after the deadline.
  if (clock.now() >= deadline) co_return start_timeout();
  auto asking = managed_v3::client::request(client, std::move(op), kVerifyRequestTimeout, deadline,
                                            kVerifyReplyLimit);
  auto reply = co_await std::move(asking);
  // A reply that succeeded but arrived at or past the deadline counts as a timeout; a failure
  // passes through unchanged.
  if (reply && clock.now() >= deadline) co_return start_timeout();
  co_return reply;
}

// Capabilities, then status, both before the deadline and from the same service instance.
Awaitable<ClientResult<void>> handshake(ServiceClient& client, Instant deadline) {
  using managed_v3::client::fail_text;
  auto asking = ask(client, managed_v3::Request{managed_v3::CapabilitiesRequest{}}, deadline);
  auto capabilities = co_await std::move(asking);
  if (!capabilities) co_return common::fail(std::move(capabilities).error());
  const auto& first = capabilities->result.value;
  // A refusal of capabilities becomes a CapabilityRefusal, which differs from the status refusal
  // below.
  if (const auto* refused = std::get_if<managed_v3::ErrorCode>(&first)) {
    co_return common::fail(ClientError(CapabilityRefusal{*refused}));
  }
  const auto* announced = std::get_if<managed_v3::Capabilities>(&first);
  if (announced == nullptr) co_return fail_text(managed_v3::client::kUnexpectedResponseText);
  if (auto acceptable = managed_v3::client::check_capabilities(*announced); !acceptable) {
    co_return common::fail(std::move(acceptable).error());
  }

  auto querying = ask(client, managed_v3::Request{managed_v3::StatusRequest{}}, deadline);
  auto status = co_await std::move(querying);
  if (!status) co_return common::fail(std::move(status).error());
  // A restarted service answers with another instance: whatever it says belongs to it.
  if (status->token.service_instance != capabilities->token.service_instance) {
    co_return fail_text(managed_v3::client::kInstanceChangedText);
  }
  const auto& second = status->result.value;
  if (const auto* refused = std::get_if<managed_v3::ErrorCode>(&second)) {
    // A status refusal is wrapped as the bare ErrorCode, not as a CapabilityRefusal.
    co_return common::fail(ClientError(*refused));
  }
  if (!std::holds_alternative<managed_v3::Status>(second)) {
    co_return fail_text(managed_v3::client::kUnexpectedResponseText);
  }
  co_return ClientResult<void>{};
}

// Sleeps until the earlier of one poll interval from now and the deadline.
Awaitable<bool> pause(common::async::Clock& clock, Instant deadline) {
  // Example: with the deadline half an interval away, the wake time is the deadline. A failed
  // sleep returns false, which both callers treat as a timeout.
  const Instant wake = std::min(clock.now() + kStartPollInterval, deadline);
  auto slept = co_await clock.sleep_until(wake);
  co_return slept.ok();
}

}  // namespace

Awaitable<ClientResult<void>> verify_started_service(sys::ServiceControl& services,
                                                     managed_v3::client::ClientSystem system,
                                                     std::u16string expected_binary_path,
                                                     managed_v3::client::Duration budget) {
  common::async::Clock& clock = system.clock;
  const Instant deadline = clock.now() + budget;
  auto manager = services.open_manager(sys::kScManagerConnect);
  // Both opens ask only for connect and query-status access, which is enough for polling.
  if (!manager) co_return common::fail(scm_query_failure(manager.error()));
  auto service = scm::open_service(services, *manager, sys::kServiceQueryStatus);
  if (!service) co_return common::fail(scm_query_failure(service.error()));

  ServiceClient client(std::move(expected_binary_path), std::move(system));
  for (;;) {
    if (clock.now() >= deadline) co_return start_timeout();
    auto state = query_start_state(services, *service);
    if (!state) co_return common::fail(ClientError(state.error()));
    // A state read at or after the deadline is not acted on; the loop ends with a timeout.
    if (clock.now() >= deadline) co_return start_timeout();
    if (*state == StartState::pending) {
      if (!co_await pause(clock, deadline)) co_return start_timeout();
      continue;
    }

    // Running: the handshake, cut off by a timer at the deadline.
    auto shaking = handshake(client, deadline);
    auto expiry = clock.sleep_until(deadline);
    auto racing = common::async::select(std::move(shaking), std::move(expiry));
    auto raced = co_await std::move(racing);
    // Index 0 means the handshake finished first. The timer winning, a failed select, or a finish
    // at the deadline all count as a timeout.
    if (!raced || raced->index() != 0 || clock.now() >= deadline) co_return start_timeout();
    auto shaken = std::move(std::get<0>(*raced));
    if (shaken) co_return ClientResult<void>{};
    // Only a retryable pipe-open failure keeps polling; any other handshake error, including
    // refusals and an instance change, is final.
    if (!shaken.error().is_retryable_open_failure())
      co_return common::fail(std::move(shaken).error());

    // The service runs but its pipe is not there yet (or busy): back to polling.
    if (auto again = query_start_state(services, *service); !again) {
      // A service that stopped while its pipe was missing reports its stop reason here, instead of
      // waiting out the deadline.
      co_return common::fail(ClientError(again.error()));
    }
    if (!co_await pause(clock, deadline)) co_return start_timeout();
  }
}

// Only ScmQuery and StoppedWin32 with a nonzero code become Win32 errors with a derived kind.
// Example: StoppedSpecific with code 5 becomes kind other with the error's text, not
// permission_denied.
common::IoError into_io_error(const ClientError& error) {
  if (const auto* startup = error.as<StartupError>()) {
    const bool carries_code =
        startup->code != 0 && (startup->kind == StartupError::Kind::scm_query ||
                               startup->kind == StartupError::Kind::stopped_win32);
    if (carries_code) return sys::win32_error(static_cast<std::uint32_t>(startup->code));
  }
  return common::io_error(common::IoErrorKind::other, error.text());
}

}  // namespace txn::verify
