#pragma once
// The two runtime operations a connection hands whole requests to, the apply task and the
// controller-backed requests, and the fixed deadlines of a connection. The service links the
// runtime's own operations; tests supply scripted ones.

#include <chrono>
#include <functional>
#include <memory>

#include "common/async/asio.h"
#include "managed_v3/protocol/reply.h"
#include "managed_v3/protocol/request.h"
#include "managed_v3/protocol/spec.h"
#include "managed_v3/runtime/apply_ticket.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::server {

using ApplyTaskResult = runtime::RuntimeResult<ApplyResult>;
using ControllerRequestResult = runtime::RuntimeResult<Reply>;

struct RuntimeOperations {
  // The apply task: owns the admission (ticket and apply permit) until it ends.
  std::function<common::async::Awaitable<ApplyTaskResult>(
      std::shared_ptr<runtime::ManagedRuntime>, runtime::ApplyAdmission, ManagedRuntimeSpec)>
      run_apply;
  // One controller-backed request; dropping it at a suspension point abandons it.
  std::function<common::async::Awaitable<ControllerRequestResult>(
      std::shared_ptr<runtime::ManagedRuntime>, Request)>
      run_controller_request;
};

// The deadlines of one connection, all on the runtime's clock; a frame deadline that passes cuts
// the pending pipe read or write short.
struct ConnectionTimings {
  std::chrono::milliseconds read_frame{2000};
  std::chrono::milliseconds write_frame{2000};
  std::chrono::milliseconds apply_wait{20000};
  std::chrono::milliseconds owner_stop_wait{10000};
};

}  // namespace managed_v3::server
