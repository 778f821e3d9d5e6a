#pragma once
// The decisions about the installed service's process, over a narrow interface to the system so
// that every refusal can be shown with a fake. These checks keep the installer from stopping or
// waiting on a process that is not the service's own: the proof reads the service's status
// before and after it examines the process, and the later re-checks compare what the service
// manager reports with the process the proof saw.
//
// The System type provides:
//   using Process = ...;   // default-constructible, move-only; dropping it closes the process
//   using Evidence = ...;  // default-constructible, move-only; what the process checks hold open
//   IoResult<ServiceStatusFacts> query_status();  // the service type must be own-process
//   IoResult<Process> open_live_process(uint32_t process_id);  // refused when not running
//   IoResult<Evidence> prove_process(const Process&);  // LocalSystem, started from the binary
//   bool is_running(const Process&);                    // a 0 ms wait times out
//   bool ends_within(const Process&, uint32_t milliseconds);  // the wait sees it end
// Every refusal of its own is "service_identity_rejected"; an error of the system is returned
// as it is.

#include <cstdint>
#include <utility>

#include "common/io_error.h"
#include "common/result.h"
#include "managed_v3/identity/rejection.h"

namespace managed_v3::identity {

inline constexpr std::uint32_t kServiceStateStopped = 1;  // SERVICE_STOPPED
// How long a stopped service's process may take to end.
inline constexpr std::uint32_t kServiceProcessEndWaitMs = 2000;

// The two facts of a status read that the decisions use.
struct ServiceStatusFacts {
  std::uint32_t state = 0;
  std::uint32_t process_id = 0;
};

// The service's process as the proof saw it.
template <class System>
struct ProvenServiceProcess {
  // Whether the service had a live process when the proof was taken.
  bool running = false;
  // When running: the process and its id, and what its checks hold open.
  typename System::Process process{};
  std::uint32_t process_id = 0;
  typename System::Evidence evidence{};
};

// Stopped: there must be no process id. Any other state: the process id must name a live
// LocalSystem process started from the binary, and a second read must still show that id while
// the process runs, so that the process examined is the service's and not one that took a
// freed id.
template <class System>
common::IoResult<ProvenServiceProcess<System>> prove_service_process(System& system) {
  const auto rejected = [] { return common::fail(identity_rejected()); };
  auto status = system.query_status();
  if (!status) return common::fail(std::move(status).error());
  ProvenServiceProcess<System> proven;
  if (status->state == kServiceStateStopped) {
    if (status->process_id != 0) return rejected();
    return proven;
  }
  if (status->process_id == 0) return rejected();
  auto process = system.open_live_process(status->process_id);
  if (!process) return common::fail(std::move(process).error());
  auto evidence = system.prove_process(*process);
  if (!evidence) return common::fail(std::move(evidence).error());
  auto again = system.query_status();
  if (!again) return common::fail(std::move(again).error());
  if (again->process_id != status->process_id || !system.is_running(*process)) return rejected();
  proven.running = true;
  proven.process = std::move(*process);
  proven.process_id = status->process_id;
  proven.evidence = std::move(*evidence);
  return proven;
}

// The service's process is still the one the proof saw: running with the same id and alive, or
// stopped with no process after the proven one ended. A proof that saw none accepts only a
// stopped service with no process.
template <class System>
common::IoResult<void> check_service_process_unchanged(System& system,
                                                       const ProvenServiceProcess<System>& proven) {
  auto status = system.query_status();
  if (!status) return common::fail(std::move(status).error());
  const bool stopped_without_process =
      status->state == kServiceStateStopped && status->process_id == 0;
  if (!proven.running) {
    if (stopped_without_process) return {};
    return common::fail(identity_rejected());
  }
  if (status->state != kServiceStateStopped && status->process_id == proven.process_id &&
      system.is_running(proven.process)) {
    return {};
  }
  if (stopped_without_process && !system.is_running(proven.process)) return {};
  return common::fail(identity_rejected());
}

// Stopped with no process, and the proven process (if any) ends within 2 seconds.
template <class System>
common::IoResult<void> check_service_process_gone(System& system,
                                                  const ProvenServiceProcess<System>& proven) {
  auto status = system.query_status();
  if (!status) return common::fail(std::move(status).error());
  if (status->state != kServiceStateStopped || status->process_id != 0) {
    return common::fail(identity_rejected());
  }
  if (proven.running && !system.ends_within(proven.process, kServiceProcessEndWaitMs)) {
    return common::fail(identity_rejected());
  }
  return {};
}

}  // namespace managed_v3::identity
