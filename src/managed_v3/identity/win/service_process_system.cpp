/*
 * Adapts Windows calls to the operations ProvenServiceProcess drives: the status read through the
 * held service handle, a live process opened by id, the LocalSystem and image proof as one step,
 * and liveness and timed waits on the process handle.
 */
#include "managed_v3/identity/win/service_process_system.h"

#include <utility>

#include "managed_v3/identity/win/process_checks.h"
#include "managed_v3/identity/win/process_image.h"
#include "managed_v3/identity/win/service_identity.h"

namespace managed_v3::identity {

common::IoResult<ServiceStatusFacts> WinServiceProcessSystem::query_status() {
  // Errors from query_service_process pass through unchanged; only the state and process id are
  // kept.
  auto status = query_service_process(service);
  if (!status) return common::fail(std::move(status).error());
  return ServiceStatusFacts{status->dwCurrentState, status->dwProcessId};
}

common::IoResult<WinServiceProcessSystem::Process> WinServiceProcessSystem::open_live_process(
    std::uint32_t process_id) {
  // The qualified name reaches the free function, not this member; only its handle is kept.
  auto process = managed_v3::identity::open_live_process(process_id);
  if (!process) return common::fail(std::move(process).error());
  return std::move(process->handle);
}

common::IoResult<WinServiceProcessSystem::Evidence> WinServiceProcessSystem::prove_process(
    const Process& process) {
  // The image is examined only after the user check passes.
  if (auto system = check_process_user_is_system(process.get()); !system) {
    return common::fail(std::move(system).error());
  }
  return verify_process_image(expected_binary, process.get());
}

bool WinServiceProcessSystem::is_running(const Process& process) {
  return managed_v3::identity::is_running(process.get());
}

bool WinServiceProcessSystem::ends_within(const Process& process, std::uint32_t milliseconds) {
  // A timeout or a failed wait both count as not ended.
  return ::WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

}  // namespace managed_v3::identity
