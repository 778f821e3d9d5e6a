#pragma once
// The apply task: carries one admitted apply_managed to its end. It validates the specification,
// prepares a new generation, stops the old core, launches and confirms the new one and commits
// it; when the new core fails it restores the previous specification in a fresh generation, or
// ends with the core stopped. It runs as a task of its own and goes on to one of its ends even
// when the connection has stopped waiting.

#include <memory>

#include "common/async/asio.h"
#include "common/async/semaphore.h"
#include "managed_v3/protocol/reply.h"
#include "managed_v3/protocol/spec.h"
#include "managed_v3/runtime/apply_ticket.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::runtime {

// An ApplyResult, or a bare code: a failed token gate, a core that cannot be stopped, a restore
// that is impossible (internal) or an intent epoch that moved on (cancelled). Whatever the end,
// also when the task is dropped before it, the ticket is finished and the apply permit returned.
common::async::Awaitable<RuntimeResult<ApplyResult>> run_apply(
    std::shared_ptr<ManagedRuntime> runtime, ApplyAdmission admission, ManagedRuntimeSpec spec);

// The same with the admission's two parts.
common::async::Awaitable<RuntimeResult<ApplyResult>> run_apply(
    std::shared_ptr<ManagedRuntime> runtime, std::shared_ptr<ApplyTicket> ticket,
    common::async::Semaphore::Permit permit, ManagedRuntimeSpec spec);

}  // namespace managed_v3::runtime
