#pragma once
// The transport of every controller request: a new loopback connection per request, proven to
// belong to the core process, one HTTP/1.1 exchange with the bearer secret, under the request's
// own time-out and a liveness watcher, all timed on the core handle's clock. Nothing survives from
// one request to the next.

#include <chrono>
#include <string>

#include "common/async/asio.h"
#include "common/io_error.h"
#include "managed_v3/controller/controller_request.h"

namespace managed_v3::controller {

// How often the ownership check looks at the TCP table, and for how long.
inline constexpr std::chrono::milliseconds kOwnershipRetry{15};
inline constexpr std::chrono::milliseconds kOwnershipWindow{300};
// How often the watcher tests the core's liveness while a request runs.
inline constexpr std::chrono::milliseconds kLivenessPeriod{25};

// The only entry point: runs the request under its time-out ("controller_deadline_exceeded").
// A caller that cancels the await ends the request at once and closes its connection.
common::async::Awaitable<common::IoResult<std::string>> send_with_deadline(
    const ControllerRequest& request);

// Races the liveness watcher against the request steps; only `send_with_deadline` calls it.
common::async::Awaitable<common::IoResult<std::string>> send_request(
    const ControllerRequest& request);

}  // namespace managed_v3::controller
