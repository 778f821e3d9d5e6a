/*
 * Forwards both PipeServer calls to the managed server's functions: start_server with the startup
 * steps built from the run time, and shutdown with the retry flag as given.
 */
#include "bin/service/managed_pipe_server.h"

#include "managed_v3/server/listener.h"
#include "managed_v3/server/startup.h"

namespace service {

common::async::Awaitable<
    common::Result<PipeServer::ListenerTask, managed_v3::server::ListenerError>>
ManagedPipeServer::start_server() {
  return managed_v3::server::start_server(steps_);
}

common::async::Awaitable<PipeServer::ListenerOutcome> ManagedPipeServer::shutdown_listener(
    bool retry_failed) {
  return managed_v3::server::shutdown_listener(retry_failed);
}

}  // namespace service
