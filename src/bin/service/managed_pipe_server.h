#pragma once
// The managed pipe server as the service shell starts and stops it.

#include "bin/service/service_host.h"
#include "common/async/runtime.h"
#include "managed_v3/server/win/service_startup_steps.h"

namespace service {

class ManagedPipeServer final : public PipeServer {
 public:
  explicit ManagedPipeServer(common::async::Runtime& run_time) : steps_(run_time) {}

  common::async::Awaitable<common::Result<ListenerTask, managed_v3::server::ListenerError>>
  start_server() override;
  common::async::Awaitable<ListenerOutcome> shutdown_listener(bool retry_failed) override;

 private:
  managed_v3::server::win::ServiceStartupSteps steps_;
};

}  // namespace service
