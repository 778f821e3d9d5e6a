/*
 * The real start-up steps, all on the service's run time. The query-access grant is skipped under
 * the Wine test profile, the store is opened with a runner that moves blocking work onto the run
 * time, pipe instances are created on the run time's executor, and the runtime operations forward
 * to the runtime's own apply and controller-request functions.
 */
#include "managed_v3/server/win/service_startup_steps.h"

#include "common/win/wine_test_profile.h"
#include "managed_v3/identity/current_query_access/win/query_access.h"
#include "managed_v3/private_store/win/service_startup.h"
#include "managed_v3/runtime/apply_task.h"
#include "managed_v3/runtime/controller_requests.h"
#include "managed_v3/server/win/pipe_server_instance.h"

namespace managed_v3::server::win {

common::IoResult<void> ServiceStartupSteps::grant_query_access() {
  // Returning success lets start_server pass the QueryAccess stage without a grant.
  if (common::win::wine_test_profile::skips_query_access_grant()) return {};
  return identity::current_query_access::grant_interactive_query_access();
}

common::Result<std::shared_ptr<runtime::ManagedRuntime>, StartupStage>
ServiceStartupSteps::open_service_store() {
  // The runner captures the run time by pointer, so every blocking job goes through run_blocking
  // on this same run time; the run time must outlive each use of the runner.
  common::async::Runtime* run_time = &run_time_;
  runtime::BlockingRunner run_blocking =
      [run_time](std::function<void()> work) -> common::async::Awaitable<void> {
    co_await run_time->run_blocking(std::move(work));
  };
  return private_store::open_service_store(run_time_.executor(), std::move(run_blocking));
}

common::IoResult<std::unique_ptr<ServerInstance>> ServiceStartupSteps::create_first_instance() {
  // The real CreateNamedPipeW is used through the default argument.
  return win::create_first_instance(run_time_.executor());
}

std::unique_ptr<InstanceFactory> ServiceStartupSteps::instance_factory() {
  return std::make_unique<PipeInstanceFactory>(run_time_.executor());
}

RuntimeOperations ServiceStartupSteps::runtime_operations() {
  RuntimeOperations operations;
  // The lambdas only move their arguments into the runtime's free functions, which are wrapped as
  // std::function values.
  operations.run_apply = [](std::shared_ptr<runtime::ManagedRuntime> runtime,
                            runtime::ApplyAdmission admission, ManagedRuntimeSpec spec) {
    return runtime::run_apply(std::move(runtime), std::move(admission), std::move(spec));
  };
  operations.run_controller_request = [](std::shared_ptr<runtime::ManagedRuntime> runtime,
                                         Request request) {
    return runtime::run_controller_request(std::move(runtime), std::move(request));
  };
  return operations;
}

}  // namespace managed_v3::server::win
