#pragma once
// Verification of a freshly started "zelvor_service" within a budget (8 seconds from the
// engine): the service manager must report it running, and a capabilities request and then a
// status request, each on a fresh proven connection, must both be answered correctly by the
// same service instance. A pipe that does not exist yet, or whose instances are all busy, sends
// the verification back to polling the service's state until the deadline.
//
// The verification runs as one task on a single-threaded run time; the service-state queries
// are synchronous calls on that thread, the pipe opens and server re-checks go to blocking
// jobs (managed_v3::client).

#include <chrono>
#include <string>

#include "common/async/asio.h"
#include "common/io_error.h"
#include "managed_v3/client/errors.h"
#include "managed_v3/client/service_client.h"
#include "txn/sys/service_control.h"

namespace txn::verify {

using managed_v3::client::ClientError;
using managed_v3::client::ClientResult;

inline constexpr std::chrono::seconds kVerifyRequestTimeout{2};
inline constexpr std::size_t kVerifyReplyLimit = 64 * 1024;
inline constexpr std::chrono::milliseconds kStartPollInterval{100};

// Succeeds once both requests were answered before the deadline. Fails with a StartupError
// (the service is not coming up, or its state cannot be read), "verified_v3_start_timeout",
// a CapabilityRefusal or the status reply's ErrorCode, "unexpected_v3_response",
// "service_instance_changed_reconcile_status", or a failure of the request road as it is.
common::async::Awaitable<ClientResult<void>> verify_started_service(
    sys::ServiceControl& services, managed_v3::client::ClientSystem system,
    std::u16string expected_binary_path, managed_v3::client::Duration budget);

// The I/O error the engine records: the Windows code of a failed state query (a non-zero
// ScmQuery) or of a stop with a non-zero Win32 exit code; every other failure, a stop with exit
// code 0 included, becomes kind other with the failure's text, so that no failure can read as
// success.
common::IoError into_io_error(const ClientError& error);

}  // namespace txn::verify
