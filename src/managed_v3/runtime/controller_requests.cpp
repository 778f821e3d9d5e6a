/*
 * Runs a controller-backed request against the running core. It checks the request's expected
 * token, takes a permit for probe and metrics kinds, and borrows the core handle and a copy of the
 * committed specification under the core-slot lock, which is released when borrow_core returns. It
 * then runs the controller operation without that lock and checks the token again before
 * answering. A node selection takes the lock a second time to record the new node.
 */
#include "managed_v3/runtime/controller_requests.h"

#include <optional>
#include <utility>
#include <variant>

#include "managed_v3/controller/backed_requests.h"
#include "managed_v3/controller/selection.h"
#include "managed_v3/runtime/launched_core.h"

namespace managed_v3::runtime {
namespace {

using common::async::Awaitable;

template <class Payload>
Reply reply_of(Payload payload) {
  Reply reply;
  reply.value = std::move(payload);
  return reply;
}

// The expected token of a controller-backed request; none for any other variant.
const StateToken* expected_token(const Request& request) {
  // Only the six backed alternatives have an expected field; the pointer stays valid while the
  // request it points into lives.
  return std::visit(
      [](const auto& op) -> const StateToken* {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ReadNodesRequest> ||
                      std::is_same_v<Op, SelectNodeRequest> ||
                      std::is_same_v<Op, ProbeNodeRequest> ||
                      std::is_same_v<Op, ReadMetricsRequest> ||
                      std::is_same_v<Op, CloseAllConnectionsRequest> ||
                      std::is_same_v<Op, ClosePreviousNodeConnectionsRequest>) {
          return &op.expected;
        } else {
          return nullptr;
        }
      },
      request.value);
}

// The permit a request holds for its whole run, if its kind is bounded.
RuntimeResult<common::async::Semaphore::Permit> take_permit(ManagedRuntime& runtime,
                                                            const Request& request) {
  common::async::Semaphore* pool = nullptr;
  if (const auto* probe = std::get_if<ProbeNodeRequest>(&request.value)) {
    // Catalog probes draw on their own pool and any other priority on the readiness pool, so one
    // kind filling its pool does not block the other.
    pool = probe->priority == ProbePriority::Catalog ? &runtime.catalog_probes()
                                                     : &runtime.readiness_probes();
  } else if (std::holds_alternative<ReadMetricsRequest>(request.value)) {
    pool = &runtime.metrics_reads();
  }
  // Unbounded kinds get an empty permit, which counts as success.
  if (!pool) return common::async::Semaphore::Permit();
  auto permit = pool->try_acquire();
  // try_acquire does not wait: a full pool answers busy at once.
  if (!permit) return common::fail(ErrorCode::Busy);
  return std::move(*permit);
}

// What a request borrows from the core slot for its operation.
struct Borrowed {
  std::shared_ptr<const controller::CoreHandle> core;
  ManagedRuntimeSpec spec;
};

// The running core's handle and the committed specification, under the operation lock.
Awaitable<RuntimeResult<Borrowed>> borrow_core(ManagedRuntime& runtime,
                                               const StateToken& expected) {
  auto slot = co_await runtime.core_slot().lock();
  if (!slot) co_return common::fail(ErrorCode::Cancelled);
  // Checked again after the lock wait, since the state may have moved while this waited for the
  // slot.
  if (auto token = check_state_token(runtime, expected); !token) {
    co_return common::fail(token.error());
  }
  const LaunchedCore* running = launched_core(**slot);
  std::shared_ptr<const controller::CoreHandle> core =
      running ? running->core_handle() : std::shared_ptr<const controller::CoreHandle>();
  // A ready lifecycle, a launched core with a handle and a committed specification are all
  // required; any one missing answers not_ready.
  if (current_status(runtime).lifecycle != Lifecycle::Ready || !running || !core ||
      !(*slot)->committed) {
    co_return common::fail(ErrorCode::NotReady);
  }
  // The specification is copied so the operation can use it after the lock is released.
  co_return Borrowed{std::move(core), *(*slot)->committed};
}

// Records a switched node as the committed specification's selected node.
Awaitable<RuntimeResult<Reply>> commit_selection(ManagedRuntime& runtime,
                                                 const StateToken& expected,
                                                 const std::string& node) {
  // The check before the lock lets a stale request fail without waiting for the slot; the check
  // after the lock decides.
  if (auto token = check_state_token(runtime, expected); !token) {
    co_return common::fail(token.error());
  }
  auto slot = co_await runtime.core_slot().lock();
  if (!slot) co_return common::fail(ErrorCode::Cancelled);
  if (auto token = check_state_token(runtime, expected); !token) {
    co_return common::fail(token.error());
  }
  // The core may have stopped while the controller switched nodes; then nothing is recorded.
  if (!launched_core(**slot) || !(*slot)->committed) co_return common::fail(ErrorCode::NotReady);
  ManagedRuntimeSpec& committed = *(*slot)->committed;
  committed.selected_node = node;
  // The new node goes into the committed specification and a ready record carries it, so a later
  // restore from that specification keeps the switched node.
  record_lifecycle(runtime, expected.intent_epoch, Lifecycle::Ready, std::nullopt, &committed);
  co_return reply_of(current_status(runtime));
}

// The controller operation of the request on the borrowed core.
Awaitable<RuntimeResult<Reply>> operate(ManagedRuntime& runtime, const Request& request,
                                        const Borrowed& borrowed) {
  const controller::CoreHandle& core = *borrowed.core;
  // Every controller failure becomes controller_failed; the controller's own error is not passed
  // on.
  const auto controller_failed = [] { return common::fail(ErrorCode::ControllerFailed); };
  switch (request.action()) {
    case RequestAction::ReadNodes: {
      auto nodes = co_await controller::read_nodes(core, borrowed.spec);
      if (!nodes) co_return controller_failed();
      co_return reply_of(std::move(*nodes));
    }
    case RequestAction::SelectNode: {
      const auto& op = std::get<SelectNodeRequest>(request.value);
      auto selecting = controller::select_node(core, op.node);
      auto selected = co_await std::move(selecting);
      if (!selected) co_return controller_failed();
      // Recorded only after the controller confirmed the switch.
      auto committed = co_await commit_selection(runtime, op.expected, op.node);
      co_return committed;
    }
    case RequestAction::ProbeNode: {
      const auto& op = std::get<ProbeNodeRequest>(request.value);
      // Timeouts outside the allowed range are refused before the core is asked.
      if (op.timeout_ms < kMinProbeTimeoutMs || op.timeout_ms > kMaxProbeTimeoutMs) {
        co_return common::fail(ErrorCode::InvalidManagedSpec);
      }
      auto probing = controller::probe_node(core, op.node, op.target, op.timeout_ms);
      auto probe = co_await std::move(probing);
      if (!probe) co_return controller_failed();
      co_return reply_of(*probe);
    }
    case RequestAction::ReadMetrics: {
      auto metrics = co_await controller::read_metrics(core);
      if (!metrics) co_return controller_failed();
      co_return reply_of(*metrics);
    }
    case RequestAction::CloseAllConnections: {
      auto closed = co_await controller::close_all_connections(core);
      if (!closed) co_return controller_failed();
      co_return reply_of(DoneReply{});
    }
    case RequestAction::ClosePreviousNodeConnections: {
      const auto& op = std::get<ClosePreviousNodeConnectionsRequest>(request.value);
      auto closing = controller::close_previous_node_connections(core, op.previous_node,
                                                                 op.expected_current_node);
      auto closed = co_await std::move(closing);
      if (!closed) co_return controller_failed();
      co_return reply_of(DoneReply{});
    }
    default:
      co_return common::fail(ErrorCode::UnsupportedProtocol);
  }
}

}  // namespace

Awaitable<RuntimeResult<Reply>> run_controller_request(std::shared_ptr<ManagedRuntime> runtime,
                                                       Request request) {
  const StateToken* expected = expected_token(request);
  // Variants without an expected token are not controller-backed and are refused here.
  if (!expected) co_return common::fail(ErrorCode::UnsupportedProtocol);
  if (auto token = check_state_token(*runtime, *expected); !token) {
    co_return common::fail(token.error());
  }
  // Taken after the first token check, so a stale request takes no pool slot; the permit lives
  // until return and bounds the whole operation.
  auto permit = take_permit(*runtime, request);
  if (!permit) co_return common::fail(permit.error());

  auto borrowed = co_await borrow_core(*runtime, *expected);
  if (!borrowed) co_return common::fail(borrowed.error());

  auto reply = co_await operate(*runtime, request, *borrowed);
  // A failed operation is returned as it is, without the second token check.
  if (!reply) co_return reply;
  // A change of state while the core was asked voids the answer.
  if (auto token = check_state_token(*runtime, *expected); !token) {
    co_return common::fail(token.error());
  }
  co_return reply;
}

}  // namespace managed_v3::runtime
