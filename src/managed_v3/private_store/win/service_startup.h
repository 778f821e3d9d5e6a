#pragma once
// Opening the service's files at start-up and building the managed runtime around them: the
// containment of the service process, the lifecycle log, the private store and the runtime's
// identifier, each failure reported as the start-up stage it belongs to.

#include <memory>

#include "common/async/asio.h"
#include "common/result.h"
#include "managed_v3/runtime/core_platform.h"
#include "managed_v3/runtime/managed_runtime.h"
#include "managed_v3/server/errors.h"

namespace managed_v3::private_store {

// In order: the containment (once per process), the lifecycle log under the install root
// (DiagnosticLog), the containment record (Runtime when no job could be made), the private store
// (PrivateStore), the 64-character runtime identifier (Runtime), and the runtime itself on
// `executor`, with `run_blocking` as its pool for blocking work.
common::Result<std::shared_ptr<runtime::ManagedRuntime>, server::StartupStage> open_service_store(
    const common::async::Executor& executor, runtime::BlockingRunner run_blocking);

}  // namespace managed_v3::private_store
