/*
 * Maps a containment result to its wire name and start-up decision, and writes it to the lifecycle
 * log. A process-wide atomic flag lets only the first log_containment call append the record;
 * later calls only set the containment value on their own log.
 */
#include "managed_v3/runtime/containment.h"

#include <atomic>
#include <optional>

namespace managed_v3::runtime {

std::string_view wire_name(ContainmentResult result) {
  switch (result) {
    case ContainmentResult::ServiceJob:
      return "service_job";
    case ContainmentResult::PerChildJobs:
      return "per_child_job_self_assignment_failed";
    case ContainmentResult::JobCreateFailed:
      return "job_create_failed";
    case ContainmentResult::JobConfigureFailed:
      return "job_configure_failed";
  }
  // Reached only for a value outside the four enumerators, which is then reported as a creation
  // failure.
  return "job_create_failed";
}

bool wants_per_core_jobs(ContainmentResult result) {
  return result == ContainmentResult::PerChildJobs;
}

bool fails_startup(ContainmentResult result) {
  return result == ContainmentResult::JobCreateFailed ||
         result == ContainmentResult::JobConfigureFailed;
}

void append_containment_record(private_store::LifecycleLog& log, ContainmentResult result) {
  log.set_containment(wire_name(result));
  if (fails_startup(result)) {
    log.append(0, 0, Lifecycle::Failed, ErrorCode::Internal);
  } else {
    log.append(0, 0, Lifecycle::Stopped, std::nullopt);
  }
}

void log_containment(private_store::LifecycleLog& log, ContainmentResult result) {
  static std::atomic<bool> logged{false};
  // exchange returns the old value, so only the first caller sees false and appends the record.
  if (logged.exchange(true)) {
    // A repeated start opens a new log: its records still carry the value.
    log.set_containment(wire_name(result));
    return;
  }
  append_containment_record(log, result);
}

}  // namespace managed_v3::runtime
