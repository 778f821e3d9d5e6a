/*
 * Serves one request per pipe connection. handle_connection reads a size-limited frame on the
 * runtime's clock, decodes the envelope and hands it to a Dispatch built for the identified
 * caller. Dispatch runs gate_request, then the controller admission for controller-backed actions,
 * then routes the variant to the runtime's apply, renew, stop or status calls, racing each long
 * wait against a timer taken from ConnectionTimings or controller_deadline. A Dispatch result of
 * nullopt means the connection task is being aborted and nothing is written; otherwise the reply
 * carries the runtime's current state token and goes out as one frame.
 */
#include "managed_v3/server/connection.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/async/select.h"
#include "managed_v3/protocol/limits.h"
#include "managed_v3/protocol/reply_json.h"
#include "managed_v3/protocol/request_json.h"
#include "managed_v3/runtime/lease_admission.h"
#include "managed_v3/transport/frame.h"

namespace managed_v3::server {
namespace {

using common::async::Awaitable;
using runtime::ManagedRuntime;
using Caller = std::shared_ptr<const runtime::Client>;

// Bounds of the probe's own time-out as the deadline counts it, and the time on top of it.
constexpr std::uint32_t kProbeDeadlineCap = 60000;
constexpr std::chrono::milliseconds kProbeDeadlineExtra{5000};
constexpr std::chrono::milliseconds kMetricsDeadline{3000};
constexpr std::chrono::milliseconds kControllerDeadline{2000};

Reply reply_with(ErrorCode code) {
  Reply reply;
  reply.value = code;
  return reply;
}

template <class Payload>
Reply reply_with_payload(Payload payload) {
  Reply reply;
  reply.value = std::move(payload);
  return reply;
}

bool is_controller_backed(RequestAction action) {
  // Depends on the controller-backed actions coming at and after ReadNodes in RequestAction; any
  // action declared after them counts as controller-backed.
  return action >= RequestAction::ReadNodes;
}

// Every request but the two queries, which anybody may ask, acts for its caller: the identity gate
// refuses it without a verified one, and the dispatch never reads a caller it does not have.
bool acts_for_caller(RequestAction action) {
  return action != RequestAction::Capabilities && action != RequestAction::Status;
}

// The apply task's codes that describe the request itself: with an owner operation the client
// made no such mistake of its own, so they are reported as internal.
bool is_request_fault(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidManagedSpec:
    case ErrorCode::InstanceConflict:
    case ErrorCode::GenerationConflict:
    case ErrorCode::IntentConflict:
    case ErrorCode::LeaseExpired:
    case ErrorCode::NotLeaseOwner:
    case ErrorCode::ClientIdentityRejected:
    case ErrorCode::StaleOperation:
      return true;
    default:
      return false;
  }
}

// The dispatch of each variant; nullopt when the connection task is being aborted.
class Dispatch {
 public:
  Dispatch(std::shared_ptr<ManagedRuntime> runtime, Caller caller,
           const RuntimeOperations& operations, const ConnectionTimings& timings)
      : runtime_(std::move(runtime)),
        caller_(std::move(caller)),
        operations_(operations),
        timings_(timings) {}

  // Gives a reply for every refusal and outcome; nullopt comes only from a sub-step whose select
  // was aborted or whose stop watch was cancelled.
  Awaitable<std::optional<Reply>> run(const RequestEnvelope& envelope, bool busy) {
    if (auto refused = gate_request(envelope, busy, caller_ != nullptr)) {
      co_return reply_with(*refused);
    }
    const Request& request = envelope.op;
    // gate_request already refuses these actions when there is no caller; this second check keeps
    // the dereferences of caller_ for them off a null pointer.
    if (acts_for_caller(request.action()) && !caller_) co_return reply_with(ErrorCode::Internal);
    if (is_controller_backed(request.action())) {
      // Admission comes before controller_request, so a refused caller never starts the operation
      // and its code becomes the reply.
      if (auto admitted = runtime::admit_controller_request(runtime_, *caller_); !admitted) {
        co_return reply_with(admitted.error());
      }
      auto reply = co_await controller_request(request);
      co_return reply;
    }
    switch (request.action()) {
      case RequestAction::Capabilities:
        co_return reply_with_payload(service_capabilities());
      case RequestAction::Status:
        co_return reply_with_payload(runtime::status_for_caller(*runtime_, caller_.get()));
      case RequestAction::ApplyManaged: {
        auto reply = co_await apply(std::get<ApplyManagedRequest>(request.value));
        co_return reply;
      }
      case RequestAction::Renew:
        co_return renew(std::get<RenewRequest>(request.value));
      case RequestAction::Stop: {
        const auto& stop = std::get<StopRequest>(request.value);
        if (stop.owner_op) {
          auto reply = co_await stop_owner_op(stop, *stop.owner_op);
          co_return reply;
        }
        co_return stop_now(stop);
      }
      default:
        co_return reply_with(ErrorCode::UnsupportedProtocol);
    }
  }

 private:
  common::async::Clock& clock() const { return runtime_->clock(); }

  // Admits the apply, spawns run_apply as its own task and waits on it for at most apply_wait;
  // apply_reply builds the reply from the joined result, or from nullopt when the timer wins.
  Awaitable<std::optional<Reply>> apply(const ApplyManagedRequest& request) {
    auto admission = runtime::admit_apply(runtime_, caller_, request.expected, request.lease_ttl_ms,
                                          request.owner_op);
    if (!admission) co_return reply_with(admission.error());
    if (!operations_.run_apply) co_return reply_with(ErrorCode::Internal);
    // The ticket is copied out before the admission moves into run_apply, so the wait can still
    // cancel it afterwards.
    const std::shared_ptr<runtime::ApplyTicket> ticket = admission->ticket();
    auto task = common::async::Task<ApplyTaskResult>::spawn(
        runtime_->executor(), operations_.run_apply(runtime_, std::move(*admission), request.spec),
        "apply");
    auto finished = task.wait();
    auto timer = clock().sleep_until(clock().now() + timings_.apply_wait);
    auto waited = co_await common::async::select(std::move(finished), std::move(timer));
    // Empty when the select itself is aborted: the connection is being torn down and no reply is
    // written.
    if (!waited) co_return std::nullopt;
    if (waited->index() == 1) {
      // The task goes on by itself and sees the cancelled ticket at its next check.
      ticket->cancel();
      co_return apply_reply(std::nullopt, request.owner_op.has_value());
    }
    auto joined = co_await task.join();
    co_return apply_reply(joined, request.owner_op.has_value());
  }

  Reply renew(const RenewRequest& request) {
    auto renewed = runtime::renew_lease(*runtime_, *caller_, request.expected);
    if (!renewed) return reply_with(renewed.error());
    return reply_with_payload(std::move(*renewed));
  }

  // Stops without waiting for the completion: the status snapshot is taken before the completion
  // is spawned, so the reply shows the state the stop left behind.
  Reply stop_now(const StopRequest& request) {
    auto epoch = runtime::stop(*runtime_, *caller_, request.expected);
    if (!epoch) return reply_with(epoch.error());
    Status snapshot = runtime::current_status(*runtime_);
    runtime::spawn_stop_completion(runtime_, *epoch);
    return reply_with_payload(std::move(snapshot));
  }

  Awaitable<std::optional<Reply>> stop_owner_op(const StopRequest& request,
                                                std::uint64_t owner_op) {
    // When stopped->stopped is false this call spawns no completion, but the wait below still
    // follows the returned epoch.
    auto stopped = runtime::stop_owner_op(*runtime_, caller_, request.expected, owner_op);
    if (!stopped) co_return reply_with(stopped.error());
    const std::uint64_t epoch = stopped->intent_epoch;
    if (stopped->stopped) runtime::spawn_stop_completion(runtime_, epoch);

    auto core_exit = runtime_->subscribe_core_exit();
    // Either exit epoch reaching ours ends the wait; e.g. for epoch 7, failed_epoch 7 with
    // stopped_epoch 6 ends it and yields core_failed below.
    auto reached_epoch = core_exit.wait_for([epoch](const runtime::CoreExit& exit) {
      return exit.stopped_epoch >= epoch || exit.failed_epoch >= epoch;
    });
    auto timer = clock().sleep_until(clock().now() + timings_.owner_stop_wait);
    auto waited = co_await common::async::select(std::move(reached_epoch), std::move(timer));
    if (!waited) co_return std::nullopt;
    if (waited->index() == 1) co_return reply_with(ErrorCode::DeadlineExceeded);
    const auto& reached = std::get<0>(*waited);
    if (!reached) {
      // A cancelled watch is treated like an abort and writes no reply; any other watch error
      // becomes internal.
      if (reached.error() == common::async::WatchError::cancelled) co_return std::nullopt;
      co_return reply_with(ErrorCode::Internal);
    }
    // When both epochs have reached ours, the stop wins and the caller gets its status.
    if (reached->stopped_epoch >= epoch) {
      co_return reply_with_payload(runtime::status_for_caller(*runtime_, caller_.get()));
    }
    co_return reply_with(ErrorCode::CoreFailed);
  }

  Awaitable<std::optional<Reply>> controller_request(const Request& request) {
    if (!operations_.run_controller_request) co_return reply_with(ErrorCode::Internal);
    auto operation = operations_.run_controller_request(runtime_, request);
    // The operation races its deadline timer; a timer win becomes deadline_exceeded, and an
    // operation error becomes a reply with that error's code.
    auto timer = clock().sleep_until(clock().now() + controller_deadline(request));
    auto waited = co_await common::async::select(std::move(operation), std::move(timer));
    if (!waited) co_return std::nullopt;
    if (waited->index() == 1) co_return reply_with(ErrorCode::DeadlineExceeded);
    auto& result = std::get<0>(*waited);
    if (!result) co_return reply_with(result.error());
    co_return std::move(*result);
  }

  std::shared_ptr<ManagedRuntime> runtime_;
  Caller caller_;
  // References to handle_connection's by-value parameters, which live in its coroutine frame for
  // as long as the Dispatch, a local of that frame.
  const RuntimeOperations& operations_;
  const ConnectionTimings& timings_;
};

}  // namespace

std::size_t request_limit(bool busy) {
  return busy ? kOverflowRequestLimit : kOrdinaryRequestLimit;
}

std::optional<ErrorCode> gate_request(const RequestEnvelope& envelope, bool busy,
                                      bool identity_verified) {
  if (envelope.protocol != kProtocolVersion) return ErrorCode::UnsupportedProtocol;
  const RequestAction action = envelope.op.action();
  // Of the caller-acting actions only Renew and Stop get through on a busy connection, along with
  // the two queries; e.g. a busy ApplyManaged gets busy even from an unverified caller, because
  // this check comes before the identity one.
  if (busy && acts_for_caller(action) && action != RequestAction::Renew &&
      action != RequestAction::Stop) {
    return ErrorCode::Busy;
  }
  if (!identity_verified && acts_for_caller(action)) return ErrorCode::ClientIdentityRejected;
  return std::nullopt;
}

std::chrono::milliseconds controller_deadline(const Request& request) {
  switch (request.action()) {
    case RequestAction::ProbeNode: {
      const auto& probe = std::get<ProbeNodeRequest>(request.value);
      // E.g. timeout_ms 90000 gives 60000 + 5000 = 65000 ms, and timeout_ms 1000 gives 6000 ms.
      return std::chrono::milliseconds(std::min(probe.timeout_ms, kProbeDeadlineCap)) +
             kProbeDeadlineExtra;
    }
    case RequestAction::ReadMetrics:
      return kMetricsDeadline;
    default:
      return kControllerDeadline;
  }
}

Reply apply_reply(
    const std::optional<common::Result<ApplyTaskResult, common::async::JoinError>>& outcome,
    bool owner_op) {
  if (!outcome) return reply_with(ErrorCode::DeadlineExceeded);
  // The join failed, so the task gave no result; this is reported as internal.
  if (!outcome->ok()) return reply_with(ErrorCode::Internal);
  const ApplyTaskResult& result = outcome->value();
  if (result) return reply_with_payload(*result);
  const ErrorCode code = result.error();
  // Busy always becomes internal; e.g. generation_conflict goes back as itself on a plain apply
  // but as internal when the request carried an owner operation.
  if (code == ErrorCode::Busy || (owner_op && is_request_fault(code))) {
    return reply_with(ErrorCode::Internal);
  }
  return reply_with(code);
}

common::async::Awaitable<void> handle_connection(ServerInstance& connection,
                                                 std::shared_ptr<runtime::ManagedRuntime> runtime,
                                                 bool busy, RuntimeOperations operations,
                                                 ConnectionTimings timings) {
  // A client that is not the install's own is remembered and still gets its queries answered.
  Caller caller = connection.identify_client();

  // The frame limits run on the runtime's clock, like every other limit of the request.
  common::async::Clock& clock = runtime->clock();
  auto read = transport::read_frame(connection, request_limit(busy), clock,
                                    clock.now() + timings.read_frame);
  auto body = co_await std::move(read);
  // A failed or timed-out read and an undecodable envelope both end the connection without a
  // reply.
  if (!body) co_return;
  const std::optional<RequestEnvelope> envelope = decode_request_envelope(*body);
  if (!envelope) co_return;
  // The raw body, up to 8 MiB, gives up its storage before a dispatch that may wait for seconds;
  // the decoded envelope holds all that is still needed.
  body->clear();
  body->shrink_to_fit();

  const std::size_t limit = reply_limit(envelope->op);
  Dispatch dispatch(runtime, std::move(caller), operations, timings);
  std::optional<Reply> result = co_await dispatch.run(*envelope, busy);
  if (!result) co_return;

  ResponseEnvelope reply;
  reply.protocol = kProtocolVersion;
  reply.request_id = envelope->request_id;
  // The token is read after the dispatch, so it reflects any change the request made.
  reply.token = runtime::current_status(*runtime).token;
  reply.result = std::move(*result);
  auto text = encode_response_envelope(reply, limit);
  // A reply that cannot be encoded within the limit ends the connection unanswered; the write's
  // own result is ignored because the connection ends either way.
  if (!text) co_return;
  auto write = transport::write_frame(connection, *text, clock, clock.now() + timings.write_frame);
  (void)co_await std::move(write);
}

}  // namespace managed_v3::server
