#pragma once
// Opening the service's files at start-up and building the managed runtime around them, in the
// order that decides which start-up stage a failure reports: the containment of the service
// process (once per process), the lifecycle log (DiagnosticLog), the containment record (Runtime
// when no job could be made), the private store (PrivateStore), the runtime's 64-character
// identifier (Runtime), then the runtime itself. The system's side of each step sits behind
// StartupFiles; the Windows layer supplies it (win/service_startup.h).

#include <memory>
#include <optional>
#include <string>

#include "common/async/asio.h"
#include "common/result.h"
#include "managed_v3/private_store/lifecycle_log.h"
#include "managed_v3/runtime/containment.h"
#include "managed_v3/runtime/core_platform.h"
#include "managed_v3/runtime/managed_runtime.h"
#include "managed_v3/server/errors.h"

namespace managed_v3::private_store {

class StartupFiles {
 public:
  virtual ~StartupFiles() = default;
  // Puts the service process into its kill-on-close job on the first call; every call gives the
  // outcome of that one attempt.
  virtual runtime::ContainmentResult contain_service_process() = 0;
  // The lifecycle log under the install root, opened and checked; nullptr on any failure.
  virtual std::shared_ptr<LifecycleLog> open_lifecycle_log() = 0;
  // The private store under the install root, created or opened and checked; nullptr on any
  // failure.
  virtual std::shared_ptr<const ServiceStore> open_private_store() = 0;
  // 64 random lowercase hexadecimal characters; nullopt when the system's generator fails.
  virtual std::optional<std::string> runtime_identifier() = 0;
  // The platform the runtime prepares and launches cores with.
  virtual std::shared_ptr<runtime::CorePlatform> core_platform() = 0;
};

// The runtime on `executor`, with `run_blocking` as its pool for blocking work, or the stage of
// the first step that failed.
common::Result<std::shared_ptr<runtime::ManagedRuntime>, server::StartupStage> open_service_store(
    StartupFiles& files, const common::async::Executor& executor,
    runtime::BlockingRunner run_blocking);

}  // namespace managed_v3::private_store
