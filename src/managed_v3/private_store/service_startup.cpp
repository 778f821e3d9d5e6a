/*
 * Opens the service's files in a fixed order and builds the managed runtime from them, returning
 * the stage of the first step that fails. The containment outcome is taken before anything else,
 * so that the log can record it once the log is open. The log, store, identifier, platform and
 * blocking runner all end up in one RuntimeConfig handed to ManagedRuntime::create.
 */
#include "managed_v3/private_store/service_startup.h"

#include <utility>

#include "managed_v3/runtime/lifecycle_log_sink.h"
#include "managed_v3/runtime/supervision.h"

namespace managed_v3::private_store {

using server::StartupStage;

common::Result<std::shared_ptr<runtime::ManagedRuntime>, StartupStage> open_service_store(
    StartupFiles& files, const common::async::Executor& executor,
    runtime::BlockingRunner run_blocking) {
  const runtime::ContainmentResult containment = files.contain_service_process();

  std::shared_ptr<LifecycleLog> log = files.open_lifecycle_log();
  if (!log) return common::fail(StartupStage::DiagnosticLog);
  // The record goes into the log even when the containment fails start-up.
  runtime::log_containment(*log, containment);
  // Only a containment outcome that fails_startup accepts stops start-up here; otherwise it still
  // decides per_core_job below.
  if (runtime::fails_startup(containment)) return common::fail(StartupStage::Runtime);

  std::shared_ptr<const ServiceStore> store = files.open_private_store();
  if (!store) return common::fail(StartupStage::PrivateStore);

  auto identifier = files.runtime_identifier();
  if (!identifier) return common::fail(StartupStage::Runtime);

  runtime::RuntimeConfig config;
  config.service_instance = std::move(*identifier);
  config.executor = executor;
  // The log is moved into its sink, so `log` is empty after this line.
  config.lifecycle_log = std::make_shared<runtime::LifecycleLogSink>(std::move(log));
  config.store = std::move(store);
  config.per_core_job = runtime::wants_per_core_jobs(containment);
  config.watch_core_exit = &runtime::watch_core_exit;
  config.core_platform = files.core_platform();
  config.run_blocking = std::move(run_blocking);
  return runtime::ManagedRuntime::create(std::move(config));
}

}  // namespace managed_v3::private_store
