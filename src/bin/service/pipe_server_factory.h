#pragma once
// Builds the managed pipe server that the service shell starts and stops.

#include <memory>

#include "bin/service/service_host.h"
#include "common/async/runtime.h"

namespace service {

std::unique_ptr<PipeServer> make_pipe_server(common::async::Runtime& runtime);

}  // namespace service
