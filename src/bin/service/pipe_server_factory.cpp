/*
 * Builds the pipe server the service runs, which here is the managed one.
 */
#include "bin/service/pipe_server_factory.h"

#include "bin/service/managed_pipe_server.h"

namespace service {

std::unique_ptr<PipeServer> make_pipe_server(common::async::Runtime& runtime) {
  return std::make_unique<ManagedPipeServer>(runtime);
}

}  // namespace service
