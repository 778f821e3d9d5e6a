#pragma once
// The service's files at start-up as the Windows layer opens them: the containment of the service
// process, the lifecycle log and the private store under the install root above this program,
// and the runtime's identifier from the system's generator. The order and the stage of each
// failure are decided in service_startup.h.

#include <memory>

#include "common/async/asio.h"
#include "common/result.h"
#include "managed_v3/private_store/service_startup.h"
#include "managed_v3/runtime/core_platform.h"
#include "managed_v3/runtime/managed_runtime.h"
#include "managed_v3/server/errors.h"

namespace managed_v3::private_store {

// open_service_store with the Win32 files.
common::Result<std::shared_ptr<runtime::ManagedRuntime>, server::StartupStage> open_service_store(
    const common::async::Executor& executor, runtime::BlockingRunner run_blocking);

}  // namespace managed_v3::private_store
