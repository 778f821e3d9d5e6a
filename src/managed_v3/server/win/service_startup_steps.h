#pragma once
// The service's real start-up steps and runtime operations, on the service's run time.

#include <memory>

#include "common/async/runtime.h"
#include "managed_v3/server/startup.h"

namespace managed_v3::server::win {

class ServiceStartupSteps final : public StartupSteps {
 public:
  explicit ServiceStartupSteps(common::async::Runtime& run_time) : run_time_(run_time) {}

  // The grant on the service's own process and token (passed over only by the Wine test
  // profile, which cannot provide LocalSystem).
  common::IoResult<void> grant_query_access() override;
  common::Result<std::shared_ptr<runtime::ManagedRuntime>, StartupStage> open_service_store()
      override;
  common::IoResult<std::unique_ptr<ServerInstance>> create_first_instance() override;
  std::unique_ptr<InstanceFactory> instance_factory() override;
  RuntimeOperations runtime_operations() override;

 private:
  common::async::Runtime& run_time_;
};

}  // namespace managed_v3::server::win
