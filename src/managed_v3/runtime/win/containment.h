#pragma once
// The containment of the service's own process in a kill-on-close job, computed once per
// process: with the service in that job, every core it starts belongs to the job too and the
// system ends them all when the service process ends, however it ends.

#include "managed_v3/runtime/containment.h"

namespace managed_v3::runtime {

// The process-wide outcome, computed on the first call only. In the service-job state the job's
// handle is kept open until the process ends.
ContainmentResult contain_service_process();

}  // namespace managed_v3::runtime
