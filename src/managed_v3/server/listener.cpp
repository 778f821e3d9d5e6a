/*
 * Runs the pipe server's accept loop. Each pass waits for the first of three events: a shutdown
 * signal, a client connecting to the current waiting instance, or a connection task ending. A
 * connected client is admitted onto a permit and a task of its own. The loop exits on shutdown, on
 * a failure in the accept path, or on teardown; it then ends every connection task, drops its pipe
 * resources and asks the runtime to shut down. shutdown_listener is the other side: it asks the
 * same runtime to shut down, fires the stored signal and waits for the stop.
 */
#include "managed_v3/server/listener.h"

#include <random>
#include <utility>
#include <variant>

#include "common/async/select.h"
#include "common/async/task_set.h"
#include "managed_v3/runtime/shutdown.h"
#include "managed_v3/server/connection.h"

namespace managed_v3::server {
namespace {

using common::async::Awaitable;

struct ShutdownFired {};
struct ClientArrived {
  common::IoResult<ConnectOutcome> outcome;
};
struct ConnectionEnded {};
using ListenerEvent = std::variant<ShutdownFired, ClientArrived, ConnectionEnded>;

Awaitable<ListenerEvent> shutdown_fired(common::async::OneShotSignal::Receiver& shutdown) {
  (void)co_await shutdown.wait();
  co_return ShutdownFired{};
}

Awaitable<ListenerEvent> client_arrived(ServerInstance& instance) {
  auto outcome = co_await instance.connect();
  co_return ClientArrived{std::move(outcome)};
}

Awaitable<ListenerEvent> connection_ended(common::async::TaskSet<void>& tasks) {
  // How the task ended is of no interest.
  (void)co_await tasks.join_next();
  co_return ConnectionEnded{};
}

// Each pass starts its checks at a random one of the waits, so that none is favoured.
std::size_t random_start(std::size_t count) {
  // One generator per thread, seeded once from random_device.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

template <class... Events>
ListenerEvent take_event(std::variant<Events...>&& selected) {
  // Moves the chosen alternative, whatever position it won in, into the common ListenerEvent.
  return std::visit([](auto& event) -> ListenerEvent { return std::move(event); }, selected);
}

// The next event, or nullopt when the listener task itself is being torn down.
Awaitable<std::optional<ListenerEvent>> next_event(common::async::OneShotSignal::Receiver& shutdown,
                                                   ServerInstance& instance,
                                                   common::async::TaskSet<void>& tasks) {
  using common::async::select;
  // With no connection task there is nothing to join, so only the shutdown and client waits race.
  if (tasks.empty()) {
    common::async::Selected<ListenerEvent, ListenerEvent> selected;
    auto shutdown_wait = shutdown_fired(shutdown);
    auto client_wait = client_arrived(instance);
    if (random_start(2) == 0) {
      selected = co_await select(std::move(shutdown_wait), std::move(client_wait));
    } else {
      selected = co_await select(std::move(client_wait), std::move(shutdown_wait));
    }
    if (!selected) co_return std::nullopt;
    co_return take_event(std::move(*selected));
  }
  common::async::Selected<ListenerEvent, ListenerEvent, ListenerEvent> selected;
  auto shutdown_wait = shutdown_fired(shutdown);
  auto client_wait = client_arrived(instance);
  auto ended_wait = connection_ended(tasks);
  // Three rotations of the same three waits, each wait first in one of them.
  switch (random_start(3)) {
    case 0:
      selected =
          co_await select(std::move(shutdown_wait), std::move(client_wait), std::move(ended_wait));
      break;
    case 1:
      selected =
          co_await select(std::move(client_wait), std::move(ended_wait), std::move(shutdown_wait));
      break;
    default:
      selected =
          co_await select(std::move(ended_wait), std::move(shutdown_wait), std::move(client_wait));
      break;
  }
  if (!selected) co_return std::nullopt;
  co_return take_event(std::move(*selected));
}

}  // namespace

Awaitable<void> connection_task(std::unique_ptr<ServerInstance> instance,
                                common::async::Semaphore::Permit permit,
                                std::shared_ptr<runtime::ManagedRuntime> runtime, bool busy,
                                RuntimeOperations operations, ConnectionTimings timings) {
  auto served = handle_connection(*instance, runtime, busy, std::move(operations), timings);
  co_await std::move(served);
  // The instance is closed before the permit is returned, so the permit frees only once this
  // connection's instance is gone.
  instance.reset();
  permit.release();
}

Awaitable<ListenerResult> accept_loop(ListenerSetup setup) {
  const auto executor = co_await common::async::asio::this_coro::executor;
  common::async::Semaphore permits(kConnectionPermits);
  common::async::Semaphore overflow(kOverflowPermits);
  common::async::TaskSet<void> tasks(executor);
  std::unique_ptr<ServerInstance> current = std::move(setup.first_instance);
  const std::shared_ptr<runtime::ManagedRuntime> runtime = setup.runtime;

  // Set only on ShutdownFired; every other way out of the loop makes the result an error.
  bool told_to_stop = false;
  for (;;) {
    auto event = co_await next_event(setup.shutdown, *current, tasks);
    if (!event) break;
    if (std::holds_alternative<ShutdownFired>(*event)) {
      told_to_stop = true;
      break;
    }
    if (std::holds_alternative<ConnectionEnded>(*event)) continue;

    const auto& arrived = std::get<ClientArrived>(*event).outcome;
    // A failed connect ends the loop and, through it, the listener.
    if (!arrived) break;
    if (*arrived == ConnectOutcome::client_vanished) {
      // The client came and went before the connect: nothing to serve, and the instance waits
      // again once disconnected.
      if (!current->disconnect()) break;
      continue;
    }

    bool busy = false;
    // The 15 ordinary permits are tried first; only when none is left does the single overflow
    // permit admit the client as busy.
    auto permit = permits.try_acquire();
    if (!permit) {
      permit = overflow.try_acquire();
      busy = true;
    }
    if (!permit) {
      // Every permit is held: the client is let go without a byte.
      if (!current->disconnect()) break;
      // The disconnected instance is replaced by a fresh one before the next wait.
      auto fresh = setup.instances->create_instance();
      if (!fresh) break;
      current = std::move(*fresh);
      continue;
    }
    // The next instance waits before the connection is served.
    auto next = setup.instances->create_instance();
    if (!next) break;
    // The connected instance moves to its task and the fresh one becomes current, so an instance
    // is already waiting before the connection is served.
    std::unique_ptr<ServerInstance> connected = std::exchange(current, std::move(*next));
    tasks.spawn(connection_task(std::move(connected), std::move(*permit), runtime, busy,
                                setup.operations, setup.timings),
                "connection");
  }

  (void)co_await tasks.shutdown();
  current.reset();
  setup.shutdown = {};
  setup.instances.reset();

  auto stopping = runtime::await_runtime_stopped(runtime::request_shutdown(runtime, false));
  auto stopped = co_await std::move(stopping);
  // E.g. a shutdown signal with a successful stop gives success, while a failed connect with a
  // successful stop still gives managed_v3_unavailable.
  if (stopped && told_to_stop) co_return ListenerResult{};
  co_return common::fail(ListenerError::unavailable());
}

Awaitable<ListenerResult> shutdown_listener(bool retry_failed, ServerCells& cells) {
  std::optional<runtime::ShutdownReceiver> outcome;
  // With no runtime set there is nothing to stop, but the listener is still signalled and success
  // is returned.
  if (auto runtime = cells.managed_runtime_cell.get()) {
    outcome = runtime::request_shutdown(runtime, retry_failed);
  }
  // take() empties the cell, so a second call sends nothing.
  if (auto sender = cells.listener_shutdown_cell.take()) sender->send();
  if (!outcome) co_return ListenerResult{};
  auto stopping = runtime::await_runtime_stopped(std::move(*outcome));
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return common::fail(ListenerError::unavailable());
  co_return ListenerResult{};
}

}  // namespace managed_v3::server
