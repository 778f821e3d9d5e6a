/*
 * Creates an unnamed job and sets only the kill-on-close limit flag. If the configuration fails,
 * the failure is returned, and dropping the JobHandle closes the new job. JobFailure records which
 * of the two steps failed and its last error.
 */
#include "common/win/kill_on_close_job.h"

namespace common::win {

Result<JobHandle, JobFailure> create_kill_on_close_job() {
  JobHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(JobFailure{JobFailure::Step::create, ::GetLastError()});
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  static_assert(sizeof(limits) == 144);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    return fail(JobFailure{JobFailure::Step::configure, ::GetLastError()});
  }
  return job;
}

}  // namespace common::win
