/*
 * Tests request_shutdown and await_runtime_stopped against the fake watcher of Harness. A request
 * advances the intent epoch and marks Stopping at once, and the receiver settles once the
 * watcher's run ends and no apply permit is held. Later requests join the current shutdown; a
 * retry flag starts a new epoch, but only after a failed or abandoned one. The tests also cover a
 * request made while a stop is under way, requests at the counter limit, a watcher that throws,
 * and how every state-changing call is refused with Busy once a shutdown is recorded.
 */
#include "managed_v3/runtime/shutdown.h"

#include <gtest/gtest.h>

#include "managed_v3/runtime/lease_admission.h"
#include "tests/managed_v3/runtime/runtime_harness.h"

namespace runtime_test {
namespace {

using managed_v3::StopToken;

// The outcome a receiver would give once it settles; nullopt while pending.
std::optional<RuntimeResult<>> settled(Harness& h, const ShutdownReceiver& receiver) {
  // Awaiting starts on the scheduler and runs until it has nothing left to do, so "pending" here
  // means nothing queued can settle the receiver.
  auto waiting = h.scheduler.start(await_runtime_stopped(receiver));
  h.run();
  if (!waiting.ended()) {
    // The unsettled wait is aborted and run out, so it leaves no waiter behind before the same
    // harness is used again.
    waiting.abort();
    h.run();
    return std::nullopt;
  }
  return waiting.value();
}

TEST(Shutdown, WithNoApplyRunningCompletesWhenTheWatcherReturns) {
  Harness h;
  auto receiver = request_shutdown(h.runtime, false);
  // The request alone, before any scheduler run, has moved the intent epoch to 1 and published
  // Stopping.
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopping);
  EXPECT_TRUE(receiver.borrow().is_pending());
  auto outcome = settled(h, receiver);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
}

TEST(Shutdown, ASecondRequestJoinsTheFirstAndBothWaitersGetTheSameOutcome) {
  Harness h;
  // Holding the watcher keeps the shutdown open, so both waiters are attached before the queued
  // CoreFailed is delivered.
  h.watcher.hold = true;
  h.watcher.results.push_back(common::fail(ErrorCode::CoreFailed));
  auto first = request_shutdown(h.runtime, false);
  auto second = request_shutdown(h.runtime, false);
  // The second request joined the first, so the epoch did not advance a second time.
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
  auto a = h.scheduler.start(await_runtime_stopped(first));
  auto b = h.scheduler.start(await_runtime_stopped(second));
  h.run();
  EXPECT_FALSE(a.ended() || b.ended());
  h.watcher.release();
  h.run();
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_FALSE(a.value());
  ASSERT_FALSE(b.value());
  EXPECT_EQ(a.value().error(), ErrorCode::CoreFailed);
  EXPECT_EQ(b.value().error(), ErrorCode::CoreFailed);
  // Both waiters got the outcome of one watcher run.
  EXPECT_EQ(h.watcher.calls.size(), 1u);
}

TEST(Shutdown, AFailedShutdownIsJoinedUnlessARetryIsAsked) {
  Harness h;
  h.watcher.results.push_back(common::fail(ErrorCode::CoreFailed));
  auto failed = settled(h, request_shutdown(h.runtime, false));
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), ErrorCode::CoreFailed);
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Failed);

  auto joined = settled(h, request_shutdown(h.runtime, false));
  ASSERT_TRUE(joined && !*joined);
  EXPECT_EQ(joined->error(), ErrorCode::CoreFailed);
  // Joining the failed shutdown neither advanced the epoch nor started the watcher again.
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);

  auto retried = settled(h, request_shutdown(h.runtime, true));
  ASSERT_TRUE(retried);
  EXPECT_TRUE(*retried);
  // The retry takes epoch 2, and the watcher runs for it with an empty queue, so it succeeds.
  EXPECT_EQ(h.runtime->intent_epoch(), 2u);
  EXPECT_EQ(h.watcher.calls, (std::vector<std::uint64_t>{1, 2}));

  // A succeeded shutdown is joined even by a retry.
  auto after_success = settled(h, request_shutdown(h.runtime, true));
  ASSERT_TRUE(after_success);
  EXPECT_TRUE(*after_success);
  // After a success, even a retry request joins, so the epoch stays at 2.
  EXPECT_EQ(h.runtime->intent_epoch(), 2u);
}

TEST(Shutdown, WaitsForARunningApplyToReturnItsPermit) {
  Harness h;
  auto owner = client(10);
  auto admitted = admit_apply(h.runtime, owner, h.token(), 10000, std::nullopt);
  ASSERT_TRUE(admitted);
  const auto apply_token = h.token();
  // The apply still holds its permit when the shutdown is requested.
  auto receiver = request_shutdown(h.runtime, false);
  // The apply's next epoch check sees that the intent moved on.
  EXPECT_FALSE(check_state_token(*h.runtime, apply_token));
  EXPECT_FALSE(settled(h, receiver));
  // The watcher has already recorded Stopped, yet the receiver stays pending because the permit
  // has not been returned.
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
  // Returning the permit is what lets the receiver settle.
  admitted->release();
  auto outcome = settled(h, receiver);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

TEST(Shutdown, WhileAStopIsUnderWayWaitsForThatStopsCoreEnd) {
  struct Case {
    bool core_failed;
    std::optional<ErrorCode> result;
  };
  for (const auto& c : {Case{false, std::nullopt}, Case{true, ErrorCode::CoreFailed}}) {
    Harness h;
    auto owner = client(10);
    auto admitted = admit_apply(h.runtime, owner, h.token(), 10000, std::nullopt);
    ASSERT_TRUE(admitted);
    admitted->release();
    // The stop itself advances the intent epoch to 1 and leaves its core end to be reported on
    // that epoch.
    auto stopped = stop(*h.runtime, *owner, h.stop_token());
    ASSERT_TRUE(stopped);
    auto receiver = request_shutdown(h.runtime, false);
    EXPECT_EQ(h.runtime->intent_epoch(), 1u);  // no second advance
    EXPECT_FALSE(settled(h, receiver));
    // The shutdown reuses the stop's epoch and starts no watcher of its own.
    EXPECT_TRUE(h.watcher.calls.empty());
    if (c.core_failed) {
      // Raising epoch 1's notice directly plays the end of the stop's core. The failed case must
      // give CoreFailed to the shutdown receiver.
      h.runtime->raise_failed_epoch(1);
    } else {
      h.runtime->raise_stopped_epoch(1);
    }
    auto outcome = settled(h, receiver);
    ASSERT_TRUE(outcome);
    if (c.result) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error(), *c.result);
    } else {
      EXPECT_TRUE(*outcome);
    }
  }
}

TEST(Shutdown, AtTheLargestEpochStopsWithoutAnAdvance) {
  // One epoch left is still taken; at the largest the stop waits for that epoch itself.
  for (const std::uint64_t epoch : {kCounterMax - 1, kCounterMax}) {
    SCOPED_TRACE(epoch);
    Harness h;
    RuntimeTestAccess::set_counters(*h.runtime, epoch, 0);
    auto outcome = settled(h, request_shutdown(h.runtime, false));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{kCounterMax});
    EXPECT_EQ(h.runtime->intent_epoch(), kCounterMax);
  }
}

TEST(Shutdown, ACompletionThatDiesWithoutPublishingGivesInternalAndCanBeRetried) {
  Harness h;
  // The watcher's coroutine ends by throwing, so no Stopped or Failed is recorded and no notice is
  // raised for epoch 1.
  h.watcher.throw_next = true;
  auto receiver = request_shutdown(h.runtime, false);
  auto outcome = settled(h, receiver);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error(), ErrorCode::Internal);
  // The receiver's value was never published, but its channel is closed, and here that settles as
  // Internal.
  EXPECT_TRUE(receiver.borrow().is_pending());
  EXPECT_TRUE(receiver.is_closed());

  // Abandoned: joined without a retry, replaced with one.
  auto joined = settled(h, request_shutdown(h.runtime, false));
  ASSERT_TRUE(joined && !*joined);
  EXPECT_EQ(joined->error(), ErrorCode::Internal);
  auto retried = settled(h, request_shutdown(h.runtime, true));
  ASSERT_TRUE(retried);
  EXPECT_TRUE(*retried);
}

TEST(Shutdown, OnceRecordedEveryStateChangingRequestIsBusy) {
  Harness h;
  auto owner = client(10);
  auto admitted = admit_apply(h.runtime, owner, h.token(), 10000, std::nullopt);
  ASSERT_TRUE(admitted);
  admitted->release();
  auto receiver = request_shutdown(h.runtime, false);
  ASSERT_TRUE(settled(h, receiver));

  // A result counts as busy only when it is an error and that error is Busy.
  auto busy = [](const auto& result) { return !result && result.error() == ErrorCode::Busy; };
  // Each of these calls uses the current token or stop token, so each refusal comes from the
  // recorded shutdown and not from a stale epoch.
  EXPECT_TRUE(busy(admit_apply(h.runtime, owner, h.token(), 10000, std::nullopt)));
  EXPECT_TRUE(busy(renew_lease(*h.runtime, *owner, h.stop_token())));
  EXPECT_TRUE(busy(stop(*h.runtime, *owner, h.stop_token())));
  EXPECT_TRUE(busy(stop_owner_op(*h.runtime, owner, h.stop_token(), 1)));
  EXPECT_TRUE(busy(admit_controller_request(h.runtime, *owner)));
  EXPECT_TRUE(busy(open_apply_ticket(*h.runtime, h.token())));
}

}  // namespace
}  // namespace runtime_test
