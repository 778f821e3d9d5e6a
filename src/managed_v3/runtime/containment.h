#pragma once
// The outcome of putting the service's own process into a kill-on-close job, once per process,
// and its record in the lifecycle log. Computing it is Windows work (runtime/win/containment.h);
// what it means and how it is logged are decided here.

#include <cstdint>
#include <string_view>

#include "managed_v3/private_store/lifecycle_log.h"

namespace managed_v3::runtime {

enum class ContainmentResult : std::uint8_t {
  // Every core inherits the service's job; the system ends them when the service process ends.
  ServiceJob,
  // The job was made but the service could not join it: every core gets a job of its own.
  PerChildJobs,
  // The job could not be created, or not configured: start-up fails.
  JobCreateFailed,
  JobConfigureFailed,
};

// "service_job", "per_child_job_self_assignment_failed", "job_create_failed",
// "job_configure_failed".
std::string_view wire_name(ContainmentResult result);

// Whether each core needs a kill-on-close job of its own.
bool wants_per_core_jobs(ContainmentResult result);

// Whether start-up must fail (with its Runtime stage).
bool fails_startup(ContainmentResult result);

// Puts the containment value into the log, so that every record carries it, and appends the
// containment record (generation 0, intent epoch 0; stopped with no error, or failed with
// internal for the two failures) once per process: a second call appends nothing.
void log_containment(private_store::LifecycleLog& log, ContainmentResult result);

// The containment record itself, without the once-per-process rule.
void append_containment_record(private_store::LifecycleLog& log, ContainmentResult result);

}  // namespace managed_v3::runtime
