#include "managed_v3/runtime/win/containment.h"

#include <windows.h>

#include "common/win/kill_on_close_job.h"

namespace managed_v3::runtime {
namespace {

ContainmentResult contain_once() {
  auto job = common::win::create_kill_on_close_job();
  if (!job) {
    return job.error().step == common::win::JobFailure::Step::create
               ? ContainmentResult::JobCreateFailed
               : ContainmentResult::JobConfigureFailed;
  }
  // The job handle closes with the local on failure.
  if (!::AssignProcessToJobObject(job->get(), ::GetCurrentProcess())) {
    return ContainmentResult::PerChildJobs;
  }
  // Never closed: closing it would end every core, and the process's end closes it anyway.
  (void)job->release();
  return ContainmentResult::ServiceJob;
}

}  // namespace

ContainmentResult contain_service_process() {
  static const ContainmentResult result = contain_once();
  return result;
}

}  // namespace managed_v3::runtime
