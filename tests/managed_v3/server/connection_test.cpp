/*
 * Tests the managed_v3 server's connection handler end to end, plus three of its pure helpers. The
 * fixture gives each connection a fresh InstanceState holding scripted input bytes and starts
 * serve_one on the harness scheduler, where a FakeInstance over that state is passed to
 * handle_connection. Each test then moves the harness clock and runs the scheduler until nothing
 * is ready, and reads the reply back from the fake stream's output. ScriptedOperations hands out
 * queued apply and controller results and records what reached it. Parameterised suites cover
 * malformed frames, body limits and apply outcomes, while the free tests call gate_request,
 * apply_reply and controller_deadline directly.
 */
#include "managed_v3/server/connection.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/managed_v3/server/server_fakes.h"

namespace server_test {
namespace {

using managed_v3::RequestAction;
using managed_v3::server::ConnectionTimings;
using std::chrono::milliseconds;

// Takes the state by shared_ptr so the test can still inspect the stream and counters after the
// coroutine has finished.
common::async::Awaitable<void> serve_one(std::shared_ptr<InstanceState> state,
                                         std::shared_ptr<ManagedRuntime> runtime, bool busy,
                                         managed_v3::server::RuntimeOperations operations,
                                         ConnectionTimings timings) {
  // The FakeInstance lives in the coroutine frame, so it outlasts every suspension of
  // handle_connection; the test keeps its own copy of the state pointer.
  FakeInstance instance(std::move(state));
  co_await managed_v3::server::handle_connection(instance, std::move(runtime), busy,
                                                 std::move(operations), timings);
}

// One connection at a time against a runtime on the test scheduler.
class Connection : public ::testing::Test {
 protected:
  // Pairs a started connection with the state it shares, so later clock steps can check whether it
  // ended and what it wrote.
  struct Served {
    test_support::Started<void> task;
    std::shared_ptr<InstanceState> state;
    // The reply, once the handler has written one.
    std::optional<Json> reply() const { return written_reply(state->stream.output()); }
    // Stays false while the handler waits on a timer, a held watcher or a pending task, because
    // h.run() only drains ready work.
    bool ended() const { return task.ended(); }
  };

  // Starts a connection that sends `bytes` and runs the scheduler until nothing is ready.
  // The client keeps its end open afterwards only when it sends nothing.
  Served serve(std::string bytes, std::shared_ptr<const Client> who = nullptr, bool busy = false) {
    // Each call builds its own state on the harness executor, so connections in one test never
    // share a stream.
    auto state = std::make_shared<InstanceState>(h.scheduler.executor());
    state->client = std::move(who);
    // With no bytes there is no end-of-input flag, so the handler's read just waits; the
    // read-deadline test relies on this.
    if (!bytes.empty()) {
      state->stream.push_input(std::move(bytes));
      // The client closes its end once the bytes are consumed, so a handler that reads past a
      // short frame sees end of stream at once instead of waiting for the read deadline.
      state->stream.set_end_after_input(true);
    }
    // Each connection gets the fixture's scripted operations and the same default timings.
    Served served{h.scheduler.start(serve_one(state, h.runtime, busy, ops.operations(), timings)),
                  state};
    // Runs only until nothing is ready, so the returned connection may still be open.
    h.run();
    return served;
  }
  // Serialises the request and frames it before sending.
  Served send(const Json& request, std::shared_ptr<const Client> who = nullptr, bool busy = false) {
    return serve(frame(request.dump()), std::move(who), busy);
  }

  // Takes the lease for `who` with an apply that the scripted task ends ready.
  void take_lease(const std::shared_ptr<const Client>& who,
                  std::optional<std::uint64_t> owner_op = std::nullopt) {
    // A Ready result is queued first, so the apply task started by this request completes at once
    // and the lease is granted within this single run.
    managed_v3::ApplyResult ready;
    ready.outcome = managed_v3::ApplyOutcome::Ready;
    ops.apply_results.push_back(ready);
    auto served = send(envelope(apply_op(h.token(), 30000, owner_op)), who);
    // The ASSERTs abort only this helper; the reply type must be "apply", and the dump is printed
    // on failure.
    ASSERT_TRUE(served.ended());
    auto reply = served.reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["result"]["type"], "apply") << reply->dump();
  }

  // Moves the clock to one millisecond before `limit` and then onto it: the connection is still
  // open at the first step and has ended at the second.
  void expect_ends_exactly_at(const Served& served, milliseconds limit) {
    // For a limit of 2000 ms the clock moves to 1999 ms, where the connection must still be open,
    // and then by 1 ms to 2000 ms, where it must have ended; this pins the deadline to the exact
    // millisecond.
    h.clock->advance(limit - milliseconds(1));
    h.run();
    EXPECT_FALSE(served.ended());
    h.clock->advance(milliseconds(1));
    h.run();
    ASSERT_TRUE(served.ended());
  }

  // Turns a reply into one comparable string: the error code for an error reply, the result type
  // in angle brackets for any other reply (for example "<status>"), and "<no reply>" when nothing
  // was written.
  static std::string error_of(const std::optional<Json>& reply) {
    if (!reply) return "<no reply>";
    if ((*reply)["result"]["type"] != "error")
      return "<" + (*reply)["result"]["type"].get<std::string>() + ">";
    return (*reply)["result"]["data"].get<std::string>();
  }

  // Holds the scheduler, manual clock, runtime and stop watcher shared by every connection in one
  // test.
  Harness h;
  // Queued apply and controller results, plus counters of what the handler asked for.
  ScriptedOperations ops;
  ConnectionTimings timings;
};

// A request that carries only its action name.
Json op(std::string_view action) {
  return Json{{"action", action}};
}

// Adds the expected state token that token-checked actions require.
Json token_op(std::string_view action, const managed_v3::StateToken& token) {
  return Json{{"action", action}, {"expected", state_token(token)}};
}

// No client is given, yet capabilities are answered; the exact dump also fixes the key order, the
// token fields and the flag list.
TEST_F(Connection, CapabilitiesAreAnsweredToAnyProcessWithTheCurrentToken) {
  auto served = send(envelope(op("capabilities"), 41));
  ASSERT_TRUE(served.ended());
  auto reply = served.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(),
            R"({"protocol":3,"request_id":41,"token":{"service_instance":")" + kInstance +
                R"(","generation":0,"intent_epoch":0},"result":{"type":"capabilities","data":)"
                R"({"protocol":3,"schema":2,"flags":["managed_schema_2","client_lease",)"
                R"("tun_optional","probe_priority","tcp_bound_controller","stop_intent_epoch",)"
                R"("typed_runtime_actions","apply_busy_pre_admission_v1","owner_ops_v1"],)"
                R"("build_version":"3.0.3"}}})");
  // The handler asked the instance for its client exactly once.
  EXPECT_EQ(served.state->identifications, 1);
}

// A caller without a client sees the status with the owner-specific fields nulled, while the lease
// holder (client 10) sees its lease.
TEST_F(Connection, StatusForARejectedClientIsRedacted) {
  take_lease(client(10));
  auto reply = send(envelope(op("status"))).reply();
  ASSERT_TRUE(reply);
  const Json& status = (*reply)["result"]["data"];
  EXPECT_EQ((*reply)["result"]["type"], "status");
  EXPECT_TRUE(status["selected_node"].is_null());
  EXPECT_TRUE(status["lease"].is_null());
  EXPECT_TRUE(status["stop_reason"].is_null());

  auto owner = send(envelope(op("status")), client(10)).reply();
  ASSERT_TRUE(owner);
  EXPECT_FALSE((*owner)["result"]["data"]["lease"].is_null());
}

// One malformed input: its name becomes the test suffix, bytes are the raw wire input and busy
// selects the smaller busy limit.
struct BadFrame {
  const char* name;
  std::string bytes;
  bool busy;
};

// Encodes n as four bytes, least significant first; for example 20 gives 0x14 followed by three
// zero bytes.
std::string length_prefix(std::uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out;
}

// The outer object and the op object count as two levels, so depth-2 arrays are added; nested(17)
// yields 15 arrays inside op, 17 levels in all.
std::string nested(int depth) {
  std::string text = R"({"protocol":3,"request_id":1,"op":{"action":"capabilities","x":)";
  for (int i = 0; i < depth - 2; ++i) text += "[";
  for (int i = 0; i < depth - 2; ++i) text += "]";
  return text + "}}";
}

// A whole capabilities request, padded with spaces to `size` bytes, in its frame: a connection
// that read past its limit would answer it.
std::string padded_capabilities(std::size_t size) {
  // size must be at least the length of the serialised envelope, because the padding is size minus
  // that length.
  std::string body = envelope(Json{{"action", "capabilities"}}).dump();
  body.append(size - body.size(), ' ');
  return frame(body);
}

// Reuses the Connection fixture with one BadFrame per instance.
class BadFrames : public Connection, public ::testing::WithParamInterface<BadFrame> {};

// A bad frame closes the connection silently: nothing is written and no apply starts.
TEST_P(BadFrames, CloseTheConnectionWithoutAReply) {
  auto served = serve(GetParam().bytes, client(10), GetParam().busy);
  EXPECT_TRUE(served.ended());
  EXPECT_EQ(served.state->stream.output(), "");
  EXPECT_EQ(ops.applies, 0);
}

// The limits are 8 MiB (8388608) for ordinary connections and 64 KiB (65536) for busy ones, so
// 8388609 and 65537 are each one byte over. ShortBody announces 20 bytes and sends 13, and
// ShortPrefix sends only two of the four length bytes.
INSTANTIATE_TEST_SUITE_P(
    Connection, BadFrames,
    ::testing::Values(
        BadFrame{"ZeroLength", length_prefix(0), false},
        BadFrame{"EightMiBPlusOne", padded_capabilities(8388609), false},
        BadFrame{"BusyLimitPlusOne", padded_capabilities(65537), true},
        BadFrame{"ShortBody", length_prefix(20) + R"({"protocol":3)", false},
        BadFrame{"ShortPrefix", std::string("\x05\x00", 2), false},
        BadFrame{"SeventeenLevels", frame(nested(17)), false},
        BadFrame{"RepeatedKey",
                 frame(R"({"protocol":3,"protocol":3,"request_id":1,"op":{"action":"status"}})"),
                 false},
        BadFrame{"UnknownKey",
                 frame(R"({"protocol":3,"request_id":1,"op":{"action":"status"},"x":1})"), false},
        BadFrame{"NotJson", frame("capabilities please"), false},
        BadFrame{"UnknownAction",
                 frame(R"({"protocol":3,"request_id":1,"op":{"action":"reboot"}})"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest body each kind of connection takes, spelled out so that a changed limit fails.
struct LargestBody {
  // Test suffix for the case.
  const char* name;
  // Exact body size in bytes, padding included.
  std::size_t size;
  // Whether the connection is served as busy.
  bool busy;
};

// Reuses the Connection fixture with one LargestBody per instance.
class LargestBodies : public Connection, public ::testing::WithParamInterface<LargestBody> {};

// No client is needed because capabilities passes the identity gate for anyone.
TEST_P(LargestBodies, AreTakenWhole) {
  auto served = serve(padded_capabilities(GetParam().size), nullptr, GetParam().busy);
  ASSERT_TRUE(served.reply());
  EXPECT_EQ((*served.reply())["result"]["type"], "capabilities");
}

// Each size is one byte below the matching BadFrames case, so together the two suites fix both
// edges of each limit.
INSTANTIATE_TEST_SUITE_P(Connection, LargestBodies,
                         ::testing::Values(LargestBody{"OrdinaryEightMiB", 8388608, false},
                                           LargestBody{"BusySixtyFourKiB", 65536, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The request states protocol 2; the reply still carries protocol 3 and echoes request id 99.
TEST_F(Connection, AnotherProtocolNumberIsAnsweredUnsupportedProtocolWithTheRequestId) {
  auto reply = send(envelope(op("capabilities"), 99, 2)).reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["protocol"], 3);
  EXPECT_EQ((*reply)["request_id"], 99);
  EXPECT_EQ(error_of(reply), "unsupported_protocol");
}

// Every variant on every kind of connection: the gates in their order.
TEST(Gates, ProtocolThenBusyThenIdentity) {
  using managed_v3::RequestEnvelope;
  // Every action, so that a new gate rule that forgets one of them fails here.
  const RequestAction all[] = {RequestAction::Capabilities,
                               RequestAction::Status,
                               RequestAction::ApplyManaged,
                               RequestAction::Renew,
                               RequestAction::Stop,
                               RequestAction::ReadNodes,
                               RequestAction::SelectNode,
                               RequestAction::ProbeNode,
                               RequestAction::ReadMetrics,
                               RequestAction::CloseAllConnections,
                               RequestAction::ClosePreviousNodeConnections};
  for (const RequestAction action : all) {
    RequestEnvelope envelope;
    envelope.protocol = 3;
    // Builds the request alternative matching the action; the default branch covers the last
    // action, ClosePreviousNodeConnections.
    envelope.op.value = [&]() -> decltype(envelope.op.value) {
      switch (action) {
        case RequestAction::Capabilities:
          return managed_v3::CapabilitiesRequest{};
        case RequestAction::Status:
          return managed_v3::StatusRequest{};
        case RequestAction::ApplyManaged:
          return managed_v3::ApplyManagedRequest{};
        case RequestAction::Renew:
          return managed_v3::RenewRequest{};
        case RequestAction::Stop:
          return managed_v3::StopRequest{};
        case RequestAction::ReadNodes:
          return managed_v3::ReadNodesRequest{};
        case RequestAction::SelectNode:
          return managed_v3::SelectNodeRequest{};
        case RequestAction::ProbeNode:
          return managed_v3::ProbeNodeRequest{};
        case RequestAction::ReadMetrics:
          return managed_v3::ReadMetricsRequest{};
        case RequestAction::CloseAllConnections:
          return managed_v3::CloseAllConnectionsRequest{};
        default:
          return managed_v3::ClosePreviousNodeConnectionsRequest{};
      }
    }();
    // Capabilities and status pass the identity gate.
    const bool query = action == RequestAction::Capabilities || action == RequestAction::Status;
    // Busy connections admit queries, renew and stop only.
    const bool busy_allowed =
        query || action == RequestAction::Renew || action == RequestAction::Stop;
    SCOPED_TRACE(std::string(managed_v3::wire_name(action)));
    using managed_v3::server::gate_request;
    // The second argument marks a busy connection and the third an accepted identity; an idle
    // connection with an accepted identity admits everything.
    EXPECT_EQ(gate_request(envelope, false, true), std::nullopt);
    EXPECT_EQ(gate_request(envelope, false, false),
              query ? std::nullopt : std::optional(ErrorCode::ClientIdentityRejected));
    EXPECT_EQ(gate_request(envelope, true, true),
              busy_allowed ? std::nullopt : std::optional(ErrorCode::Busy));
    // The busy check comes before identity: an apply gets Busy, renew gets ClientIdentityRejected,
    // and status passes.
    EXPECT_EQ(gate_request(envelope, true, false),
              !busy_allowed
                  ? std::optional(ErrorCode::Busy)
                  : (query ? std::nullopt : std::optional(ErrorCode::ClientIdentityRejected)));
    // Any number but 3, below or above it, and whatever else the connection is.
    for (const std::uint16_t other : std::initializer_list<std::uint16_t>{0, 2, 4, 65535}) {
      // Protocol is checked first of all, so even a busy, unidentified connection reports
      // UnsupportedProtocol.
      envelope.protocol = other;
      EXPECT_EQ(gate_request(envelope, false, true), ErrorCode::UnsupportedProtocol) << other;
      EXPECT_EQ(gate_request(envelope, true, false), ErrorCode::UnsupportedProtocol) << other;
    }
  }
}

// Even the lease owner is told busy for an apply or read_metrics on a busy connection, while
// status and renew still get status replies.
TEST_F(Connection, ABusyConnectionServesQueriesRenewAndStopButNotAnApply) {
  auto owner = client(10);
  take_lease(owner);
  EXPECT_EQ(error_of(send(envelope(apply_op(h.token())), owner, true).reply()), "busy");
  EXPECT_EQ(error_of(send(envelope(token_op("read_metrics", h.token())), owner, true).reply()),
            "busy");
  EXPECT_EQ(error_of(send(envelope(op("status")), nullptr, true).reply()), "<status>");
  auto renewed = send(envelope(Json{{"action", "renew"}, {"expected", stop_token(h.stop_token())}}),
                      owner, true)
                     .reply();
  EXPECT_EQ(error_of(renewed), "<status>");
  // The single apply is the one take_lease made.
  EXPECT_EQ(ops.applies, 1);
}

// With no client, apply, stop and read_nodes are rejected on identity, but a busy apply reports
// busy because that gate runs first.
TEST_F(Connection, ARejectedClientGetsClientIdentityRejectedExceptOnABusyApply) {
  EXPECT_EQ(error_of(send(envelope(apply_op(h.token()))).reply()), "client_identity_rejected");
  EXPECT_EQ(error_of(send(envelope(apply_op(h.token())), nullptr, true).reply()), "busy");
  EXPECT_EQ(error_of(send(envelope(Json{{"action", "stop"},
                                        {"expected", stop_token(h.stop_token())},
                                        {"owner_op", nullptr}}))
                         .reply()),
            "client_identity_rejected");
  EXPECT_EQ(error_of(send(envelope(token_op("read_nodes", h.token()))).reply()),
            "client_identity_rejected");
  EXPECT_EQ(ops.applies, 0);
  // Neither an apply task nor a controller request was reached.
  EXPECT_TRUE(ops.controller_requests.empty());
}

// Client 11 is identified but does not hold client 10's lease, so it is refused before any
// controller request is made.
TEST_F(Connection, TheControllerAdmissionRefusesAClientThatDoesNotHoldTheLease) {
  take_lease(client(10));
  auto reply = send(envelope(token_op("read_nodes", h.token())), client(11)).reply();
  EXPECT_EQ(error_of(reply), "not_lease_owner");
  EXPECT_TRUE(ops.controller_requests.empty());
}

// take_lease's apply saw the admission while holding the apply permit.
TEST_F(Connection, AnAppliedSpecificationIsAnsweredWithTheTasksResultAndTheCurrentToken) {
  auto owner = client(10);
  take_lease(owner);
  EXPECT_TRUE(ops.admission_seen_with_permit);
  // The permit went back with the task.
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
}

// outcome is std::nullopt when waiting for the task ran out; owner_op says whether the request
// carried an owner operation.
struct ApplyCase {
  const char* name;
  std::optional<common::Result<managed_v3::server::ApplyTaskResult, common::async::JoinError>>
      outcome;
  bool owner_op;
  std::string expected;
};

// Wraps an error code as a failed apply task result.
managed_v3::server::ApplyTaskResult code(ErrorCode c) {
  return common::fail(c);
}

class ApplyOutcomes : public ::testing::TestWithParam<ApplyCase> {};

// Error replies are compared by their error code's wire name, and all other replies by the reply
// kind's name.
TEST_P(ApplyOutcomes, MapToTheReply) {
  const auto reply = managed_v3::server::apply_reply(GetParam().outcome, GetParam().owner_op);
  if (reply.kind() == managed_v3::ReplyKind::Error) {
    EXPECT_EQ(managed_v3::wire_name(std::get<ErrorCode>(reply.value)), GetParam().expected);
  } else {
    EXPECT_EQ(managed_v3::wire_name(reply.kind()), GetParam().expected);
  }
}

using Joined = common::Result<managed_v3::server::ApplyTaskResult, common::async::JoinError>;
// Busy from the task becomes internal. With an owner operation, intent, spec, staleness and lease
// errors also become internal, while cancelled and deadline_exceeded pass through. A task that
// panicked or was aborted maps to internal, and a wait that ran out maps to deadline_exceeded.
INSTANTIATE_TEST_SUITE_P(
    Connection, ApplyOutcomes,
    ::testing::Values(
        ApplyCase{"Result", Joined(managed_v3::server::ApplyTaskResult(managed_v3::ApplyResult{})),
                  true, "apply"},
        ApplyCase{"BusyIsInternal", Joined(code(ErrorCode::Busy)), false, "internal"},
        ApplyCase{"IntentConflict", Joined(code(ErrorCode::IntentConflict)), false,
                  "intent_conflict"},
        ApplyCase{"IntentConflictWithOwnerOp", Joined(code(ErrorCode::IntentConflict)), true,
                  "internal"},
        ApplyCase{"InvalidSpecWithOwnerOp", Joined(code(ErrorCode::InvalidManagedSpec)), true,
                  "internal"},
        ApplyCase{"StaleOperationWithOwnerOp", Joined(code(ErrorCode::StaleOperation)), true,
                  "internal"},
        ApplyCase{"NotLeaseOwnerWithOwnerOp", Joined(code(ErrorCode::NotLeaseOwner)), true,
                  "internal"},
        ApplyCase{"CancelledWithOwnerOp", Joined(code(ErrorCode::Cancelled)), true, "cancelled"},
        ApplyCase{"CancelledWithout", Joined(code(ErrorCode::Cancelled)), false, "cancelled"},
        ApplyCase{"DeadlineFromTask", Joined(code(ErrorCode::DeadlineExceeded)), true,
                  "deadline_exceeded"},
        ApplyCase{"Panicked", Joined(common::fail(common::async::JoinError{false, "apply"})), false,
                  "internal"},
        ApplyCase{"Aborted", Joined(common::fail(common::async::JoinError{true, "apply"})), false,
                  "internal"},
        ApplyCase{"WaitRanOut", std::nullopt, false, "deadline_exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

// No apply result is queued, so the task stays pending and the connection stays open until the 20
// s limit.
TEST_F(Connection, AnApplyThatRunsPastTwentySecondsIsCancelledAndGoesOnInTheBackground) {
  auto owner = client(10);
  auto served = send(envelope(apply_op(h.token())), owner);
  EXPECT_FALSE(served.ended());
  ASSERT_NO_FATAL_FAILURE(expect_ends_exactly_at(served, milliseconds(20000)));
  EXPECT_EQ(error_of(served.reply()), "deadline_exceeded");
  // The task is told to give up: its next check of the ticket ends it.
  ASSERT_TRUE(ops.last_ticket);
  // The ticket handed to the task was cancelled when the deadline hit.
  EXPECT_TRUE(ops.last_ticket->is_cancelled());
  // The task still holds the apply permit until it ends by itself.
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 0u);
  // Queues the task's own result and releases it, so the task ends in the background and returns
  // the permit.
  ops.apply_results.push_back(code(ErrorCode::DeadlineExceeded));
  ops.release();
  h.run();
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
}

// A throwing task is answered internal and still returns the apply permit.
TEST_F(Connection, AnApplyTaskThatThrowsIsAnsweredInternal) {
  ops.apply_throws = true;
  EXPECT_EQ(error_of(send(envelope(apply_op(h.token())), client(10)).reply()), "internal");
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
}

// A token with generation 5 fails admission as a generation conflict, and the request built with
// 100 is refused as invalid_managed_spec; in both cases no task starts.
TEST_F(Connection, AnApplyRefusedAtAdmissionNeverStartsTheTask) {
  auto stale = h.token();
  stale.generation = 5;
  EXPECT_EQ(error_of(send(envelope(apply_op(stale)), client(10)).reply()), "generation_conflict");
  EXPECT_EQ(error_of(send(envelope(apply_op(h.token(), 100)), client(10)).reply()),
            "invalid_managed_spec");
  EXPECT_EQ(ops.applies, 0);
}

// A stop without an owner operation replies immediately with lifecycle stopping and intent epoch
// 1, and starts the watcher once for epoch 1. The watcher is not held, so the status has reached
// Stopped by the time it is read.
TEST_F(Connection, AStopRepliesWithTheStatusAndStartsTheCoreExitWatcher) {
  auto owner = client(10);
  take_lease(owner);
  auto reply = send(envelope(Json{{"action", "stop"},
                                  {"expected", stop_token(h.stop_token())},
                                  {"owner_op", nullptr}}),
                    owner)
                   .reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["data"]["lifecycle"], "stopping");
  EXPECT_EQ((*reply)["token"]["intent_epoch"], 1);
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
}

// Builds a stop request that carries an owner operation number.
Json owner_stop(const managed_v3::StopToken& token, std::uint64_t owner_op) {
  return Json{{"action", "stop"}, {"expected", stop_token(token)}, {"owner_op", owner_op}};
}

// With the watcher held, the reply waits; releasing it lets the handler reply with lifecycle
// stopped.
TEST_F(Connection, AStopWithAnOwnerOperationWaitsUntilTheCoreHasStopped) {
  auto owner = client(10);
  take_lease(owner, 1);
  h.watcher.hold = true;
  auto served = send(envelope(owner_stop(h.stop_token(), 2)), owner);
  EXPECT_FALSE(served.ended());
  h.watcher.release();
  h.run();
  ASSERT_TRUE(served.ended());
  auto reply = served.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["data"]["lifecycle"], "stopped");
}

// A failed watcher result is answered core_failed.
TEST_F(Connection, AStopWithAnOwnerOperationAnswersCoreFailedWhenTheStopFailed) {
  auto owner = client(10);
  take_lease(owner, 1);
  h.watcher.results.push_back(common::fail(ErrorCode::CoreFailed));
  EXPECT_EQ(error_of(send(envelope(owner_stop(h.stop_token(), 2)), owner).reply()), "core_failed");
}

// The watcher is held past the 10 s limit, so the connection ends at exactly 10000 ms with
// deadline_exceeded; it is then released so the watcher finishes.
TEST_F(Connection, AStopWithAnOwnerOperationGivesUpAfterTenSeconds) {
  auto owner = client(10);
  take_lease(owner, 1);
  h.watcher.hold = true;
  auto served = send(envelope(owner_stop(h.stop_token(), 2)), owner);
  ASSERT_NO_FATAL_FAILURE(expect_ends_exactly_at(served, milliseconds(10000)));
  EXPECT_EQ(error_of(served.reply()), "deadline_exceeded");
  h.watcher.release();
  h.run();
}

// The second stop, sent while the first is stopping, starts no new watcher and waits for the same
// epoch, so both get replies and the watcher is called once.
TEST_F(Connection, ASecondOwnerStopWhileStoppingStartsNoStopAndWaitsForTheSameEpoch) {
  auto owner = client(10);
  take_lease(owner, 1);
  h.watcher.hold = true;
  auto first = send(envelope(owner_stop(h.stop_token(), 2)), owner);
  auto second = send(envelope(owner_stop(h.stop_token(), 3)), owner);
  EXPECT_FALSE(first.ended() || second.ended());
  h.watcher.release();
  h.run();
  ASSERT_TRUE(first.reply() && second.reply());
  EXPECT_EQ((*second.reply())["result"]["data"]["lifecycle"], "stopped");
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
}

// A probe gets its timeout plus 5000 ms, capped at 65000: 500 gives 5500, and both 60000 and
// 4000000000 give 65000. read_metrics gets 3000 ms and the other controller actions 2000 ms.
TEST(ControllerDeadlines, FollowTheRequest) {
  const auto probe = [](std::uint32_t timeout) {
    managed_v3::Request r;
    managed_v3::ProbeNodeRequest p;
    p.timeout_ms = timeout;
    r.value = p;
    return r;
  };
  using managed_v3::server::controller_deadline;
  EXPECT_EQ(controller_deadline(probe(60000)), milliseconds(65000));
  EXPECT_EQ(controller_deadline(probe(500)), milliseconds(5500));
  EXPECT_EQ(controller_deadline(probe(4000000000u)), milliseconds(65000));
  managed_v3::Request r;
  r.value = managed_v3::ReadMetricsRequest{};
  EXPECT_EQ(controller_deadline(r), milliseconds(3000));
  for (auto other : {managed_v3::Request{managed_v3::ReadNodesRequest{}},
                     managed_v3::Request{managed_v3::SelectNodeRequest{}},
                     managed_v3::Request{managed_v3::CloseAllConnectionsRequest{}},
                     managed_v3::Request{managed_v3::ClosePreviousNodeConnectionsRequest{}}}) {
    EXPECT_EQ(controller_deadline(other), milliseconds(2000));
  }
}

// A probe_node request with fixed node, target and priority, and the given timeout.
Json probe_op(const managed_v3::StateToken& token, std::uint32_t timeout_ms) {
  return Json{{"action", "probe_node"}, {"expected", state_token(token)}, {"node", "alpha"},
              {"target", "cloudflare"}, {"timeout_ms", timeout_ms},       {"priority", "catalog"}};
}

// No controller result is queued, so the probe waits until 60000 + 5000 ms and the pending
// controller request is then dropped.
TEST_F(Connection, AProbeIsGivenItsTimeOutPlusFiveSecondsAndThenAbandoned) {
  auto owner = client(10);
  take_lease(owner);
  auto served = send(envelope(probe_op(h.token(), 60000)), owner);
  ASSERT_EQ(ops.controller_requests.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_ends_exactly_at(served, milliseconds(65000)));
  EXPECT_EQ(error_of(served.reply()), "deadline_exceeded");
  EXPECT_TRUE(ops.controller_dropped);
}

// A queued probe result becomes the reply data, so delay_ms is 123; a queued ControllerFailed
// becomes the error. Neither request is dropped.
TEST_F(Connection, AControllerRequestsReplyOrCodeIsTheResult) {
  auto owner = client(10);
  take_lease(owner);
  managed_v3::Reply probe;
  probe.value = managed_v3::ProbeResult{123};
  ops.controller_results.push_back(probe);
  auto reply = send(envelope(probe_op(h.token(), 500)), owner).reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["data"]["delay_ms"], 123);

  ops.controller_results.push_back(common::fail(ErrorCode::ControllerFailed));
  EXPECT_EQ(error_of(send(envelope(probe_op(h.token(), 500)), owner).reply()), "controller_failed");
  EXPECT_FALSE(ops.controller_dropped);
}

// 40000 nodes with 40-character names serialise to more than the 2 MiB read_nodes reply limit, so
// the connection ends with nothing written.
TEST_F(Connection, ANodeListOverTwoMiBIsNotSent) {
  auto owner = client(10);
  take_lease(owner);
  managed_v3::NodesView nodes;
  nodes.selected_node = "alpha";
  for (int i = 0; i < 40000; ++i) {
    nodes.nodes.push_back(managed_v3::NodeView{std::string(40, 'n'), "trojan", 1, 2});
  }
  managed_v3::Reply big;
  big.value = nodes;
  ops.controller_results.push_back(big);
  auto served = send(envelope(token_op("read_nodes", h.token())), owner);
  EXPECT_TRUE(served.ended());
  EXPECT_EQ(served.state->stream.output(), "");

  // The same list under 2 MiB is sent, although it is far above 64 KiB.
  nodes.nodes.resize(20000);
  // Halving the list to 20000 nodes brings it under the limit, and every node is sent.
  big.value = nodes;
  ops.controller_results.push_back(big);
  auto reply = send(envelope(token_op("read_nodes", h.token())), owner).reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["data"]["nodes"].size(), 20000u);
}

// The reply is bounded by the limit of the request it answers, whatever it holds: a node list
// (passed on as the controller gave it) of about 5 KB is too large for read_metrics (4 KiB) but
// not for probe_node (64 KiB), and one of about 80 KB only fits read_nodes (2 MiB).
TEST_F(Connection, EachReplyIsBoundedByTheLimitOfTheRequestItAnswers) {
  // The lease holder makes every request, so only the reply size decides whether a reply is sent.
  auto owner = client(10);
  take_lease(owner);
  struct Case {
    const char* name;
    Json op;
    int nodes;
    bool sent;
  };
  const Case cases[] = {
      {"read_metrics, 5 KB", token_op("read_metrics", h.token()), 60, false},
      {"probe_node, 5 KB", probe_op(h.token(), 500), 60, true},
      {"probe_node, 80 KB", probe_op(h.token(), 500), 900, false},
      {"read_nodes, 80 KB", token_op("read_nodes", h.token()), 900, true},
  };
  // For each case a node list of the given size is queued and one request is sent; a reply must
  // appear exactly when the case says it fits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    managed_v3::NodesView nodes;
    for (int i = 0; i < c.nodes; ++i) {
      nodes.nodes.push_back(managed_v3::NodeView{std::string(40, 'n'), "trojan", 1, 2});
    }
    managed_v3::Reply reply;
    reply.value = nodes;
    ops.controller_results.push_back(reply);
    auto served = send(envelope(c.op), owner);
    EXPECT_TRUE(served.ended());
    EXPECT_EQ(served.reply().has_value(), c.sent);
  }
}

// The frame deadlines (2 s each, the connection's own) run on the runtime's clock: the
// connection must still be open 1 ms before one and closed, without a reply, at it.
TEST_F(Connection, AClientThatSendsNothingIsDisconnectedAtTheReadDeadline) {
  // Nothing is sent and the input is never ended, so only the 2 s read deadline closes the
  // connection.
  auto served = serve("");
  ASSERT_NO_FATAL_FAILURE(expect_ends_exactly_at(served, milliseconds(2000)));
  EXPECT_EQ(served.state->stream.output(), "");
  // The deadline cut the waiting read short.
  EXPECT_EQ(served.state->stream.cancel_count(), 1u);
}

TEST_F(Connection, AClientThatDoesNotReadTheReplyIsDisconnectedAtTheWriteDeadline) {
  // Writes stall and the input has no end flag, so the handler reads the request and then blocks
  // writing the reply until the 2 s write deadline.
  auto state = std::make_shared<InstanceState>(h.scheduler.executor());
  state->stream.stall_writes();
  state->stream.push_input(frame(envelope(op("capabilities")).dump()));
  Served served{h.scheduler.start(serve_one(state, h.runtime, false, ops.operations(), timings)),
                state};
  h.run();
  ASSERT_NO_FATAL_FAILURE(expect_ends_exactly_at(served, milliseconds(2000)));
  EXPECT_EQ(state->stream.output(), "");
  // Exactly one cancellation: the stalled write was cut short.
  EXPECT_EQ(state->stream.cancel_count(), 1u);
}

}  // namespace
}  // namespace server_test
