#pragma once
// The start-up of the pipe server: every step in its fixed order, each failure reported with
// the start-up stage that is also the service's exit code. The steps that touch the system sit
// behind StartupSteps; the Windows layer supplies the real ones.

#include <memory>

#include "common/async/asio.h"
#include "common/async/task.h"
#include "common/io_error.h"
#include "common/result.h"
#include "managed_v3/runtime/managed_runtime.h"
#include "managed_v3/server/cells.h"
#include "managed_v3/server/errors.h"
#include "managed_v3/server/listener.h"
#include "managed_v3/server/operations.h"
#include "managed_v3/server/server_instance.h"

namespace managed_v3::server {

class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  // Lets interactive users query the service's own process and token.
  virtual common::IoResult<void> grant_query_access() = 0;
  // Opens the lifecycle log and the private store and builds the runtime; the stage of the
  // first step that failed otherwise.
  virtual common::Result<std::shared_ptr<runtime::ManagedRuntime>, StartupStage>
  open_service_store() = 0;
  // The first instance of the pipe: creation fails when any instance of the name exists.
  virtual common::IoResult<std::unique_ptr<ServerInstance>> create_first_instance() = 0;
  // The source of every later instance.
  virtual std::unique_ptr<InstanceFactory> instance_factory() = 0;
  // The runtime operations requests are handed to.
  virtual RuntimeOperations runtime_operations() = 0;
};

using ListenerTask = common::async::Task<ListenerResult>;

// The failure of a start-up stage as the listener reports it.
ListenerError startup_error(StartupStage stage);

// Runs the start-up steps in order and starts the listener task on the calling scheduler.
common::async::Awaitable<common::Result<ListenerTask, ListenerError>> start_server(
    StartupSteps& steps, ServerCells& cells = process_cells(), ConnectionTimings timings = {});

}  // namespace managed_v3::server
