#pragma once
// A second, owned handle of a started child process that is still running.

#include <windows.h>

#include "common/io_error.h"
#include "common/win/handles.h"

namespace managed_v3::identity {

struct ProcessReference {
  common::win::UniqueHandle handle;
  DWORD process_id = 0;
};

// child_process is the child's handle as its owner holds it, or null once the child's exit has
// been collected (that child is refused). The copy has the same access and is not inheritable;
// a process id of 0 or a process that no longer runs is refused. Errors are
// "service_identity_rejected".
common::IoResult<ProcessReference> duplicate_live_process(HANDLE child_process);

}  // namespace managed_v3::identity
