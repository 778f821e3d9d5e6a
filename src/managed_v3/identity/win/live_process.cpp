/*
 * Turns a child process handle into a second, owned handle. The copy is accepted only while the
 * process still runs and has a nonzero id.
 */
#include "managed_v3/identity/win/live_process.h"

#include "managed_v3/identity/rejection.h"

namespace managed_v3::identity {

common::IoResult<ProcessReference> duplicate_live_process(HANDLE child_process) {
  if (child_process == nullptr || child_process == INVALID_HANDLE_VALUE) {
    return common::fail(identity_rejected());
  }
  const HANDLE self = ::GetCurrentProcess();
  HANDLE copy = nullptr;
  // Source and target are both this process, so the copy is a second local handle with the same
  // access, and it is not inheritable.
  if (!::DuplicateHandle(self, child_process, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return common::fail(identity_rejected());
  }
  ProcessReference reference{common::win::UniqueHandle(copy), ::GetProcessId(copy)};
  // A 0 ms wait that does not time out means the process has ended or the wait failed. Either way
  // the child is refused, and the copy closes with reference.
  if (reference.process_id == 0 || ::WaitForSingleObject(copy, 0) != WAIT_TIMEOUT) {
    return common::fail(identity_rejected());
  }
  return reference;
}

}  // namespace managed_v3::identity
