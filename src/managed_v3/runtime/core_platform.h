#pragma once
// What the core's launch, supervision and reaping need from the platform, behind narrow
// interfaces: a prepared generation folder, a started core process, the second reference to
// that process that the runtime and the controller client share, and the operations that make
// them. The service implements them with Win32 (runtime/win); tests fake them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/async/asio.h"
#include "common/io_error.h"
#include "common/result.h"
#include "managed_v3/controller/core_handle.h"
#include "managed_v3/controller/core_process_view.h"
#include "managed_v3/protocol/error_code.h"
#include "managed_v3/protocol/spec.h"
#include "managed_v3/runtime/core_terminator.h"

namespace managed_v3::private_store {
struct ServiceStore;
}

namespace managed_v3::runtime {

// One prepared generation folder with the configuration the core reads. Whoever holds it owns
// the folder: releasing it deletes the folder.
class PreparedGeneration {
 public:
  virtual ~PreparedGeneration() = default;
  // The specification the folder was prepared for.
  virtual const ManagedRuntimeSpec& spec() const = 0;
  virtual std::uint16_t controller_port() const = 0;
  // 64 lowercase hexadecimal characters.
  virtual const std::string& secret() const = 0;
};

// The second reference to a running core: the runtime's (to end it on a stop) and the controller
// client's (liveness and the TCP owner check) in one object.
class LiveCoreProcess : public CoreTerminator, public controller::CoreProcessView {};

// A started core process. Releasing it terminates a core that still runs and then closes the
// core's own job, if it has one (which ends whatever the core started in it).
class CoreChild {
 public:
  virtual ~CoreChild() = default;

  // Without waiting: whether the process has exited; an error when the question fails.
  virtual common::Result<bool, ErrorCode> has_exited() = 0;
  // Ends the process with exit_code; a process that had already ended counts as ended.
  virtual common::Result<void, ErrorCode> terminate(std::uint32_t exit_code) = 0;
  // Waits, without blocking the scheduler, until the process has exited.
  virtual common::async::Awaitable<common::Result<void, ErrorCode>> wait_exit() = 0;
  // A second reference to the process while it still runs (identity_rejected otherwise).
  virtual common::Result<std::shared_ptr<LiveCoreProcess>, ErrorCode> duplicate_live() = 0;
};

// A core that was started: the child, and whether its own job could be given to it (core_failed
// when the assignment failed; the child then runs without a job).
struct SpawnedCore {
  std::unique_ptr<CoreChild> child;
  common::Result<void, ErrorCode> job;
};

class CorePlatform {
 public:
  virtual ~CorePlatform() = default;

  // Prepares a generation folder for spec (already validated) as generation number
  // `generation`. Blocking: runs on the pool for blocking work.
  virtual common::Result<std::unique_ptr<PreparedGeneration>, ErrorCode> prepare_generation(
      const std::shared_ptr<const private_store::ServiceStore>& store,
      const ManagedRuntimeSpec& spec, std::uint64_t generation) = 0;

  // Starts the core for the generation (command line, bare environment, no window, null
  // standard handles), in a kill-on-close job of its own when per_core_job is set. core_failed
  // when nothing was started.
  virtual common::Result<SpawnedCore, ErrorCode> spawn_core(const PreparedGeneration& generation,
                                                            bool per_core_job) = 0;

  // One readiness attempt on a launched core; the controller client's by default.
  virtual common::async::Awaitable<common::IoResult<void>> confirm_ready(
      const controller::CoreHandle& core, std::string selected_node, bool rule_mode, bool tun_mode);
};

// Runs a function on the pool for blocking work and resumes the caller on the scheduler; an
// exception thrown by the function is rethrown to the caller.
using BlockingRunner =
    std::function<common::async::Awaitable<void>(std::function<void()> blocking_work)>;

}  // namespace managed_v3::runtime
