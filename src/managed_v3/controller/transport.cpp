#include "managed_v3/controller/transport.h"

#include <optional>
#include <tuple>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/http_exchange.h"
#include "managed_v3/controller/racing.h"
#include "managed_v3/controller/tcp_ownership.h"

namespace managed_v3::controller {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::fail;
using common::IoError;
using common::IoResult;
using common::async::as_tuple_awaitable;
using common::async::Awaitable;
using detail::optional_of;

// Proves that exactly one row of the TCP table, the core's side of this connection, is
// established and held by the core process; looks again every 15 ms for up to 300 ms while the
// row has not appeared or the table could not be read.
Awaitable<IoResult<void>> check_ownership(const CoreHandle& handle, const ConnectionEnds& ends) {
  common::async::Clock& clock = handle.clock();
  const auto deadline = clock.now() + kOwnershipWindow;
  const CoreProcessView& process = handle.process();
  const auto is_core = [&process](std::uint32_t pid) { return process.owns(pid); };
  for (;;) {
    if (auto alive = handle.check_alive(); !alive) co_return fail(std::move(alive).error());
    // A snapshot that failed (typically a table that grew between the two calls while other
    // connections come and go) proves nothing either way: look again within the same window.
    auto table = process.tcp_table();
    const Ownership verdict = table ? judge_ownership(*table, ends, is_core) : Ownership::absent;
    switch (verdict) {
      case Ownership::owned:
        if (auto alive = handle.check_alive(); !alive) co_return fail(std::move(alive).error());
        co_return IoResult<void>{};
      case Ownership::refused:
        co_return fail(controller_failed());
      case Ownership::absent:
        break;
    }
    if (clock.now() >= deadline) co_return fail(controller_failed());
    // A pause cut short means the request is being ended: look no more.
    auto pausing = clock.sleep(kOwnershipRetry);
    if (!co_await std::move(pausing)) co_return fail(controller_failed());
  }
}

Awaitable<IoResult<std::string>> request_steps(const ControllerRequest& request) {
  const CoreHandle& handle = request.handle;
  if (auto alive = handle.check_alive(); !alive) co_return fail(std::move(alive).error());

  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint core(asio::ip::address_v4::loopback(), handle.port());
  auto [connect_error] = co_await socket.async_connect(core, as_tuple_awaitable);
  if (connect_error) co_return fail(controller_failed());

  if (auto alive = handle.check_alive(); !alive) co_return fail(std::move(alive).error());

  boost::system::error_code local_error, peer_error;
  const tcp::endpoint local = socket.local_endpoint(local_error);
  const tcp::endpoint peer = socket.remote_endpoint(peer_error);
  if (local_error || peer_error || !local.address().is_v4() || !peer.address().is_v4())
    co_return fail(controller_failed());
  if (peer.address().to_v4() != asio::ip::address_v4::loopback() || peer.port() != handle.port())
    co_return fail(controller_failed());
  const auto client_address = local.address().to_v4().to_bytes();
  if (client_address[0] != 127) co_return fail(controller_failed());

  const ConnectionEnds ends{client_address, local.port(), handle.port()};
  if (auto owned = co_await check_ownership(handle, ends); !owned)
    co_return fail(std::move(owned).error());

  const detail::Exchange exchange{request.method, request.path,  handle.secret(),
                                  request.body,   request.limit, request.lines};
  const detail::Liveness alive = [&handle] { return handle.check_alive(); };
  // The socket is closed when this frame ends, however the request ends.
  co_return co_await detail::exchange(socket, exchange, alive);
}

// Ends with the liveness error as soon as a check fails; runs until cancelled otherwise, and then
// has nothing to report.
Awaitable<std::optional<IoError>> watch_generation(const CoreHandle& handle) {
  for (;;) {
    if (auto alive = handle.check_alive(); !alive) co_return std::move(alive).error();
    auto pausing = handle.clock().sleep(kLivenessPeriod);
    if (!co_await std::move(pausing)) co_return std::nullopt;
  }
}

}  // namespace

Awaitable<IoResult<std::string>> send_request(const ControllerRequest& request) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, watch_generation(request.handle), asio::deferred),
      asio::co_spawn(executor, optional_of(request_steps(request)), asio::deferred));
  auto racing = group.async_wait(asio::experimental::wait_for_one(), common::async::use_awaitable);
  auto [order, watcher_exception, watcher, steps_exception, steps] = co_await std::move(racing);
  if (order[0] == 0 && watcher) co_return fail(std::move(*watcher));
  if (order[0] == 1 && steps) co_return std::move(*steps);
  if (steps) co_return std::move(*steps);
  if (watcher) co_return fail(std::move(*watcher));
  co_return fail(controller_failed());
}

Awaitable<IoResult<std::string>> send_with_deadline(const ControllerRequest& request) {
  auto bounded =
      detail::within_limit(request.handle.clock(), request.timeout, send_request(request));
  auto result = co_await std::move(bounded);
  if (!result) co_return fail(deadline_exceeded());
  co_return std::move(*result);
}

}  // namespace managed_v3::controller
