/*
 * Drives accept_loop over fake pipe instances and shutdown_listener over the same running loop.
 * SetUp makes the first instance through FakeFactory, hands it to accept_loop with the factory,
 * the runtime, a one-shot shutdown receiver and scripted operations, then runs the scheduler until
 * the loop waits for a client. Each test makes clients arrive at the newest instance, runs the
 * scheduler, and checks the bytes on that instance's in-memory stream and the counters and closed
 * flag in its shared state. TearDown sends the shutdown signal to a listener that is still
 * running.
 */
#include "managed_v3/server/listener.h"

#include <gtest/gtest.h>

#include <chrono>

#include "managed_v3/runtime/shutdown.h"
#include "tests/managed_v3/server/server_fakes.h"

namespace server_test {
namespace {

using managed_v3::server::ListenerResult;
using Peer = InstanceState::Peer;

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps only a raw pointer: setup.instances takes ownership below, and tests use
    // the pointer afterwards just to set fail_after.
    factory = new FakeFactory(h.scheduler.executor(), created);
    // Created before the loop starts, so created holds one instance when the first test step runs.
    auto first = factory->create_instance();
    ASSERT_TRUE(first);
    auto [send, receive] = common::async::OneShotSignal::create();
    sender = std::move(send);
    managed_v3::server::ListenerSetup setup;
    setup.first_instance = std::move(*first);
    setup.instances.reset(factory);
    setup.runtime = h.runtime;
    setup.shutdown = std::move(receive);
    setup.operations = ops.operations();
    // A one-hour frame read deadline keeps held connections, which never send a byte, from being
    // ended by the read timeout during a test.
    setup.timings.read_frame = std::chrono::hours(1);
    listener.emplace(h.scheduler.start(managed_v3::server::accept_loop(std::move(setup))));
    // Lets the loop reach its first connect wait before any test makes a client arrive.
    h.run();
  }

  void TearDown() override {
    // A test that already ended the listener has nothing to stop; otherwise the signal is sent and
    // the scheduler runs so the loop can finish.
    if (!listener->ended()) {
      sender.send();
      h.run();
    }
  }

  // The instance the listener waits on.
  std::shared_ptr<InstanceState> waiting() const { return created->back(); }

  // A client arrives at the waiting instance, sending `request` if given and otherwise nothing.
  std::shared_ptr<InstanceState> arrive(std::optional<Json> request = std::nullopt,
                                        Peer how = Peer::connected) {
    // Taken before the arrival, because serving the client makes the factory append a fresh
    // instance, which changes created->back().
    auto state = waiting();
    if (request) {
      // The request is queued before the arrival so the connection finds it whole; ending input
      // after it lets the connection see the client finish. Without a request the stream stays
      // open, which is how a test holds a connection.
      state->stream.push_input(frame(request->dump()));
      state->stream.set_end_after_input(true);
    }
    state->arrive(how);
    h.run();
    return state;
  }

  static std::string reply_type(const std::shared_ptr<InstanceState>& state) {
    auto reply = written_reply(state->stream.output());
    if (!reply) return "<none>";
    if ((*reply)["result"]["type"] == "error") return (*reply)["result"]["data"];
    return (*reply)["result"]["type"];
  }

  // Uses EXPECT so that it can still return the value; value() is only meaningful once the
  // listener has ended.
  ListenerResult result() const {
    EXPECT_TRUE(listener->ended());
    return listener->value();
  }

  Harness h;
  ScriptedOperations ops;
  // Shared with FakeFactory, which appends every instance it creates; the test holds its own
  // reference so states stay readable after the server drops them.
  std::shared_ptr<std::vector<std::shared_ptr<InstanceState>>> created =
      std::make_shared<std::vector<std::shared_ptr<InstanceState>>>();
  FakeFactory* factory = nullptr;
  common::async::OneShotSignal::Sender sender;
  std::optional<test_support::Started<ListenerResult>> listener;
};

Json capabilities() {
  return envelope(Json{{"action", "capabilities"}});
}

// Fifteen held clients plus the first instance make sixteen created instances; the sixteenth
// client sends an apply so that the reply shows which gate turned it away.
TEST_F(Listener, TheSixteenthConcurrentClientIsServedBusyAndTheNextOneAdmittedAgain) {
  std::vector<std::shared_ptr<InstanceState>> held;
  for (int i = 0; i < 15; ++i) held.push_back(arrive());
  EXPECT_EQ(created->size(), 16u);  // the next instance waits before each connection is served

  auto sixteenth = arrive(envelope(apply_op(h.token())));
  EXPECT_EQ(reply_type(sixteenth), "busy");  // not client_identity_rejected: the busy gate
  EXPECT_TRUE(sixteenth->closed);

  // The overflow permit came back with the sixteenth connection.
  auto next = arrive(envelope(apply_op(h.token())));
  EXPECT_EQ(reply_type(next), "busy");
  for (const auto& state : held) EXPECT_FALSE(state->closed);
  EXPECT_FALSE(listener->ended());
}

// Sixteen held connections fill every slot, so the seventeenth is disconnected before any read,
// write or identification.
TEST_F(Listener, TheSeventeenthConcurrentClientIsDisconnectedWithoutAByte) {
  std::vector<std::shared_ptr<InstanceState>> held;
  for (int i = 0; i < 16; ++i) held.push_back(arrive());
  const std::size_t before = created->size();

  auto seventeenth = arrive(capabilities());
  EXPECT_EQ(seventeenth->disconnects, 1);
  EXPECT_EQ(seventeenth->stream.output(), "");
  EXPECT_EQ(seventeenth->identifications, 0);
  EXPECT_TRUE(seventeenth->closed);
  EXPECT_EQ(created->size(), before + 1);  // a fresh instance took its place

  // One of the sixteen leaves; the next client is served.
  held.front()->stream.cancel();
  h.run();
  EXPECT_TRUE(held.front()->closed);
  auto next = arrive(capabilities());
  EXPECT_EQ(reply_type(next), "capabilities");
  EXPECT_FALSE(listener->ended());
}

// A vanished peer is disconnected but its instance is kept: no new instance is created and the
// same one is waited on again.
TEST_F(Listener, AClientThatLeftBeforeTheConnectIsLetGoAndServingGoesOn) {
  auto first = arrive(std::nullopt, Peer::vanished);
  EXPECT_EQ(first->disconnects, 1);
  EXPECT_FALSE(first->closed);
  EXPECT_FALSE(listener->ended());
  EXPECT_EQ(created->size(), 1u);

  // The same instance waits again and serves the next client.
  auto next = arrive(capabilities());
  EXPECT_EQ(next, first);
  EXPECT_EQ(reply_type(next), "capabilities");
}

// A connect error other than a vanished client ends the loop with an error, closes every
// connection and the waiting instance, and asks the runtime to stop once.
TEST_F(Listener, AFailedConnectEndsTheListenerAndStopsTheRuntime) {
  auto held = arrive();
  arrive(std::nullopt, Peer::failing);
  ASSERT_TRUE(listener->ended());
  ASSERT_FALSE(result());
  EXPECT_EQ(result().error().text(), "Configuration error: managed_v3_unavailable");
  EXPECT_TRUE(held->closed);
  EXPECT_TRUE(waiting()->closed);
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
}

// The first instance already exists, so fail_after = 1 makes the fresh instance created after this
// client connects fail; the client then gets no byte and is closed.
TEST_F(Listener, AFailedInstanceCreationEndsTheListenerWithoutServingTheClient) {
  factory->fail_after = 1;
  auto client = arrive(capabilities());
  ASSERT_TRUE(listener->ended());
  EXPECT_FALSE(result());
  EXPECT_EQ(client->stream.output(), "");
  EXPECT_TRUE(client->closed);
}

// With every slot held, turning the next client away needs a disconnect; making that disconnect
// fail ends the listener with an error.
TEST_F(Listener, AFailedDisconnectWithNoPermitLeftEndsTheListener) {
  for (int i = 0; i < 16; ++i) arrive();
  waiting()->disconnect_fails = true;
  arrive(capabilities());
  ASSERT_TRUE(listener->ended());
  EXPECT_FALSE(result());
}

// fail_after equals the current count, so the client is turned away (one disconnect, no output)
// and the fresh instance meant to replace it fails, which ends the listener and stops the runtime.
TEST_F(Listener, AFailedFreshInstanceWithNoPermitLeftEndsTheListener) {
  std::vector<std::shared_ptr<InstanceState>> held;
  for (int i = 0; i < 16; ++i) held.push_back(arrive());
  factory->fail_after = created->size();
  auto turned_away = arrive(capabilities());
  EXPECT_EQ(turned_away->disconnects, 1);
  EXPECT_EQ(turned_away->stream.output(), "");
  ASSERT_TRUE(listener->ended());
  ASSERT_FALSE(result());
  EXPECT_EQ(result().error().text(), "Configuration error: managed_v3_unavailable");
  for (const auto& state : held) EXPECT_TRUE(state->closed);
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
}

// Shutdown aborts held connections without writing to them, closes the waiting instance and asks
// the runtime to stop once.
TEST_F(Listener, TheShutdownSignalAbortsConnectionsThenStopsTheRuntime) {
  auto a = arrive();
  auto b = arrive();
  sender.send();
  h.run();
  ASSERT_TRUE(listener->ended());
  EXPECT_TRUE(result());
  EXPECT_TRUE(a->closed && b->closed);
  EXPECT_EQ(a->stream.output(), "");
  EXPECT_TRUE(waiting()->closed);
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
}

// Dropping the sender without sending ends the listener just as a sent signal does, with a
// successful result.
TEST_F(Listener, ASenderReleasedWithoutSendingStopsTheListenerToo) {
  sender.release();
  h.run();
  ASSERT_TRUE(listener->ended());
  EXPECT_TRUE(result());
}

// The queued failure is what the watcher returns for the runtime shutdown the listener requests,
// and the listener's result carries it as a failure.
TEST_F(Listener, AFailedRuntimeShutdownMakesTheListenerFail) {
  h.watcher.results.push_back(common::fail(ErrorCode::CoreFailed));
  sender.send();
  h.run();
  ASSERT_TRUE(listener->ended());
  EXPECT_FALSE(result());
}

// shutdown_listener against the listener started above, through cells of the test's own.
class ShutdownListener : public Listener {
 protected:
  // The runtime and the listener's sender move into the cells, so shutdown_listener finds both
  // there.
  void SetUp() override {
    Listener::SetUp();
    cells.managed_runtime_cell.set(h.runtime);
    cells.listener_shutdown_cell.store(std::move(sender));
  }
  test_support::Started<ListenerResult> shut(bool retry_failed) {
    return h.scheduler.start(managed_v3::server::shutdown_listener(retry_failed, cells));
  }
  managed_v3::server::ServerCells cells;
};

// The watcher holds the runtime shutdown open, so both callers and the listener stay pending until
// it is released.
TEST_F(ShutdownListener, StopsTheListenerOnceAndWaitsForTheRuntime) {
  auto held = arrive();
  h.watcher.hold = true;
  auto first = shut(true);
  auto second = shut(false);
  h.run();
  EXPECT_FALSE(first.ended() || second.ended());
  // The listener has ended its connections and waits for the runtime, like both callers.
  EXPECT_TRUE(held->closed);
  EXPECT_FALSE(listener->ended());
  h.watcher.release();
  h.run();
  ASSERT_TRUE(first.ended() && second.ended());
  EXPECT_TRUE(first.value());
  EXPECT_TRUE(second.value());
  ASSERT_TRUE(listener->ended());
  EXPECT_TRUE(result());
  EXPECT_TRUE(held->closed);
  // One shutdown, joined by the listener's own request and by the second call.
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
  // Both calls and the listener's own request share one runtime stop, so the intent epoch moves by
  // one.
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
}

// The first stop fails through the queued watcher result; a call with retry_failed set starts a
// new stop, which moves the intent epoch to 2.
TEST_F(ShutdownListener, AFailedRuntimeShutdownIsReportedAndARetryReplacesIt) {
  h.watcher.results.push_back(common::fail(ErrorCode::CoreFailed));
  auto failed = shut(false);
  h.run();
  ASSERT_TRUE(failed.ended());
  ASSERT_FALSE(failed.value());
  EXPECT_EQ(failed.value().error().text(), "Configuration error: managed_v3_unavailable");
  auto retried = shut(true);
  h.run();
  ASSERT_TRUE(retried.ended());
  EXPECT_TRUE(retried.value());
  EXPECT_EQ(h.runtime->intent_epoch(), 2u);
}

// With no runtime in the cell there is nothing to wait for: the call ends at once after sending on
// the stored signal.
TEST(ShutdownListenerWithoutRuntime, SucceedsAtOnceAndSignalsTheListener) {
  test_support::TestScheduler scheduler;
  managed_v3::server::ServerCells cells;
  auto [send, receive] = common::async::OneShotSignal::create();
  cells.listener_shutdown_cell.store(std::move(send));
  auto shut = scheduler.start(managed_v3::server::shutdown_listener(false, cells));
  scheduler.run();
  ASSERT_TRUE(shut.ended());
  EXPECT_TRUE(shut.value());
  EXPECT_EQ(receive.fired(), common::async::SignalFired::sent);
}

}  // namespace
}  // namespace server_test
