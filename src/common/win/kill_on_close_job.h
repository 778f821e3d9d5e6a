#pragma once
// A new, unnamed job object whose processes the system ends when its last handle closes: the
// containment of the service's cores and of the installer's child runs.

#include <windows.h>

#include <cstdint>

#include "common/result.h"
#include "common/win/handles.h"

namespace common::win {

struct JobFailure {
  enum class Step : std::uint8_t { create, configure };
  Step step = Step::create;
  DWORD code = 0;  // the failed call's last error
};

// CreateJobObjectW without security attributes or name, then the extended limits (the 144-byte
// record, all zero but the basic limit flags) with only JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. A job
// that cannot be configured is closed.
Result<JobHandle, JobFailure> create_kill_on_close_job();

}  // namespace common::win
