/*
 * Runs the pipe server's start-up in a fixed order: the query-access grant, opening the store into
 * a runtime, the lease timer, the first pipe instance, publishing the runtime in its process cell,
 * and creating the shutdown signal, before the accept loop is spawned. Each early exit reports
 * only the stage that failed, through startup_error.
 */
#include "managed_v3/server/startup.h"

#include <utility>

#include "managed_v3/runtime/lease_timer.h"

namespace managed_v3::server {

// Every failed stage becomes the same kind of I/O error, carrying that stage's start-up failure.
ListenerError startup_error(StartupStage stage) {
  return ListenerError::io(startup_failure(stage));
}

common::async::Awaitable<common::Result<ListenerTask, ListenerError>> start_server(
    StartupSteps& steps, ServerCells& cells, ConnectionTimings timings) {
  // The executor is taken first so that the listener task is spawned on the scheduler that awaited
  // start_server.
  const auto executor = co_await common::async::asio::this_coro::executor;

  // The step's own failure is not reported; its stage is.
  if (!steps.grant_query_access()) co_return common::fail(startup_error(StartupStage::QueryAccess));

  auto opened = steps.open_service_store();
  if (!opened) co_return common::fail(startup_error(opened.error()));
  std::shared_ptr<runtime::ManagedRuntime> runtime = std::move(*opened);

  // The watchdog holds the runtime weakly and ends by itself if start-up fails below.
  runtime::spawn_lease_timer(runtime);

  auto first = steps.create_first_instance();
  if (!first) co_return common::fail(startup_error(StartupStage::Pipe));

  // The runtime is published only after the first instance exists; a cell that is already set
  // reports AlreadyInitialized, and the first instance is dropped, which closes it.
  if (!cells.managed_runtime_cell.set(runtime)) {
    co_return common::fail(startup_error(StartupStage::AlreadyInitialized));
  }

  // The sender goes to the shutdown cell and the receiver to the accept loop's setup.
  auto [sender, receiver] = common::async::OneShotSignal::create();
  cells.listener_shutdown_cell.store(std::move(sender));

  ListenerSetup setup;
  setup.first_instance = std::move(*first);
  setup.instances = steps.instance_factory();
  setup.runtime = std::move(runtime);
  setup.shutdown = std::move(receiver);
  setup.operations = steps.runtime_operations();
  setup.timings = timings;
  co_return ListenerTask::spawn(executor, accept_loop(std::move(setup)), "listener");
}

}  // namespace managed_v3::server
