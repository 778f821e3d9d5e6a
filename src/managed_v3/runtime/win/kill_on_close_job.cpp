/*
 * Creates an unnamed job object whose processes the system ends when its last handle closes,
 * reporting whether creating or configuring it failed.
 */
#include "managed_v3/runtime/win/kill_on_close_job.h"

namespace managed_v3::runtime::win {

common::Result<common::win::JobHandle, JobFailure> create_kill_on_close_job() {
  common::win::JobHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return common::fail(JobFailure::create);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The build stops if the limit structure's size differs from the expected one.
  static_assert(sizeof(limits) == 144);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    return common::fail(JobFailure::configure);
  }
  return job;
}

}  // namespace managed_v3::runtime::win
