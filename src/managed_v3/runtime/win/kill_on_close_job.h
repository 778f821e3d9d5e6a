#pragma once
// A new, unnamed job object whose processes the system ends when its last handle closes.

#include "common/result.h"
#include "common/win/handles.h"

namespace managed_v3::runtime::win {

enum class JobFailure { create, configure };

// CreateJobObjectW without security attributes or name, then the extended limits with only
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. A job that cannot be configured is closed.
common::Result<common::win::JobHandle, JobFailure> create_kill_on_close_job();

}  // namespace managed_v3::runtime::win
