#include "bin/service/pipe_server_factory.h"

#include "bin/service/idle_server.h"

namespace service {

std::unique_ptr<PipeServer> make_pipe_server(common::async::Runtime& runtime) {
  return std::make_unique<IdleServer>(runtime.executor());
}

}  // namespace service
