/*
 * Exercises the managed runtime's state machine: the state token (instance, generation, intent
 * epoch), lease bookkeeping, lifecycle records, apply tickets and the core-exit notice. Each test
 * builds a fresh Harness, which supplies the runtime, a clock the test can advance and a sink that
 * captures lifecycle records. Counters are forced through RuntimeTestAccess::set_counters, which
 * takes the epoch first and the generation second. StateToken and LifecycleRecord list the
 * generation before the epoch, so set_counters(4, 9) matches the token {kInstance, 9, 4}. Several
 * tests move the epoch with stop_current_intent or advance_intent before calling publish_core,
 * record_lifecycle or commit_generation with an older epoch, so that those calls see a stale
 * epoch.
 */
#include "managed_v3/runtime/managed_runtime.h"

#include <gtest/gtest.h>

#include "managed_v3/runtime/apply_ticket.h"
#include "tests/managed_v3/runtime/runtime_harness.h"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;
using managed_v3::ManagedRuntimeSpec;
using managed_v3::StateToken;
using managed_v3::Status;
using managed_v3::StopToken;

// Builds a specification for record_lifecycle and commit_generation; only the node and the split
// flag are ever checked against status.
ManagedRuntimeSpec spec(std::string selected, bool smart_split) {
  ManagedRuntimeSpec s;
  s.schema = 2;
  s.selected_node = std::move(selected);
  s.smart_split = smart_split;
  return s;
}

// Grants a lease directly, as an admitted apply does.
void grant(Harness& h, std::shared_ptr<const Client> owner, std::chrono::milliseconds ttl) {
  // The lease is written under the state lock, bypassing the apply path; its expiry is tracked on
  // both the monotonic clock and the wall clock, and both flags start false.
  auto state = h.runtime->lock_state();
  state->lease = Lease{ttl,
                       h.clock->now() + ttl,
                       wall_deadline_after(h.clock->system_time(), ttl),
                       std::move(owner),
                       false,
                       false};
}

TEST(RuntimeState, AFreshRuntimeReportsTheZeroTokenAndStopped) {
  Harness h;
  Status status = h.status();
  EXPECT_EQ(status.token, (StateToken{kInstance, 0, 0}));
  EXPECT_EQ(status.lifecycle, Lifecycle::Stopped);
  EXPECT_EQ(status.stop_reason, StopReason::Requested);
  EXPECT_FALSE(status.lease);
  EXPECT_FALSE(status.selected_node);
}

TEST(RuntimeState, StateTokenChecksInstanceThenIntentEpochThenGeneration) {
  Harness h;
  // Epoch 4 and generation 9, so only {kInstance, 9, 4} matches; the other rows each change one
  // more field than the row below them.
  RuntimeTestAccess::set_counters(*h.runtime, 4, 9);
  struct Case {
    StateToken expected;
    std::optional<ErrorCode> result;
  };
  const std::string other(64, 'b');
  const Case cases[] = {
      {{other, 1, 3}, ErrorCode::InstanceConflict},
      {{kInstance, 1, 3}, ErrorCode::IntentConflict},  // epoch before generation
      {{kInstance, 9, 3}, ErrorCode::IntentConflict},
      {{kInstance, 8, 4}, ErrorCode::GenerationConflict},
      {{kInstance, 9, 4}, std::nullopt},
  };
  // A row whose epoch and generation are both wrong reports IntentConflict, which shows the epoch
  // is compared before the generation.
  for (const auto& c : cases) {
    auto result = check_state_token(*h.runtime, c.expected);
    if (c.result) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.result);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(AdvanceIntent, RefusesAWrongInstanceAStaleEpochAndTheLargestEpoch) {
  Harness h;
  // Epoch 4: token 3 is stale, and a token naming kCounterMax cannot be advanced further, so it
  // gives Internal; a wrong instance still wins over that.
  RuntimeTestAccess::set_counters(*h.runtime, 4, 0);
  struct Case {
    StopToken token;
    ErrorCode result;
  };
  const Case cases[] = {
      {{std::string(64, 'b'), 4}, ErrorCode::InstanceConflict},
      {{kInstance, 3}, ErrorCode::IntentConflict},
      {{kInstance, kCounterMax}, ErrorCode::Internal},
      {{std::string(64, 'b'), kCounterMax}, ErrorCode::InstanceConflict},
  };
  for (const auto& c : cases) {
    auto state = h.runtime->lock_state();
    auto result = advance_intent(*h.runtime, c.token, StopReason::Requested, state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.result);
  }
  // None of the refusals moves the epoch or emits a record.
  EXPECT_EQ(h.runtime->intent_epoch(), 4u);
  EXPECT_TRUE(h.sink->records.empty());
}

TEST(AdvanceIntent, StopsTheOvertakenGenerationEndsTheLeaseAndLogsStopping) {
  Harness h;
  // Epoch 7 and generation 3; publish_core then raises the generation to 4, so the status token
  // becomes {kInstance, 4, 8} once the epoch advances to 8.
  RuntimeTestAccess::set_counters(*h.runtime, 7, 3);
  auto process = std::make_shared<FakeCoreTerminator>();
  auto flag = make_generation_flag();
  ASSERT_TRUE(publish_core(*h.runtime, 7, process, flag));
  auto owner = client(10);
  grant(h, owner, 30s);

  auto state = h.runtime->lock_state();
  auto epoch = advance_intent(*h.runtime, StopToken{kInstance, 7}, StopReason::LeaseExpired, state);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, 8u);
  // Advancing the epoch terminates the published core once and clears its generation flag.
  EXPECT_EQ(process->terminations, std::vector<std::uint32_t>{1});
  EXPECT_FALSE(flag->load());
  // The lease is kept but marked both expired and stop-issued, and its owner is remembered as
  // previous_owner until 60s past now for this 30s lease.
  ASSERT_TRUE(state->lease);
  EXPECT_TRUE(state->lease->expired);
  EXPECT_TRUE(state->lease->stop_issued);
  ASSERT_TRUE(state->previous_owner);
  EXPECT_EQ(state->previous_owner->user_sid, owner->user_sid());
  EXPECT_EQ(state->previous_owner->until, h.clock->now() + 60s);
  EXPECT_EQ(state->status.lifecycle, Lifecycle::Stopping);
  EXPECT_EQ(state->status.stop_reason, StopReason::LeaseExpired);
  EXPECT_EQ(state->status.token, (StateToken{kInstance, 4, 8}));
  ASSERT_EQ(h.sink->records.size(), 1u);
  EXPECT_EQ(h.sink->records[0], (LifecycleRecord{4, 8, Lifecycle::Stopping, std::nullopt}));

  // The same expectation a second time is stale.
  auto again = advance_intent(*h.runtime, StopToken{kInstance, 7}, StopReason::Requested, state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrorCode::IntentConflict);
}

// Epochs 0 and 1 are used, both well below the limit.
TEST(AdvanceIntent, AnExistingHoldIsKept) {
  Harness h;
  grant(h, client(10, 1), 30s);
  {
    auto state = h.runtime->lock_state();
    ASSERT_TRUE(stop_current_intent(*h.runtime, state));
  }
  const auto first_until = h.runtime->lock_state()->previous_owner->until;
  h.clock->advance(10s);
  grant(h, client(11, 2), 30s);
  auto state = h.runtime->lock_state();
  ASSERT_TRUE(stop_current_intent(*h.runtime, state));
  // The second stop finds a hold already in place and does not replace it with the second user or
  // a later deadline, even though 10s have passed.
  EXPECT_EQ(state->previous_owner->until, first_until);
  EXPECT_EQ(state->previous_owner->user_sid, client(10, 1)->user_sid());
}

TEST(AdvanceIntent, StopCurrentIntentAtTheLargestEpochChangesNothing) {
  Harness h;
  // At the largest epoch, stop_current_intent succeeds but reports the epoch unchanged, leaves the
  // lifecycle Stopped and logs nothing, unlike advance_intent, which answers Internal.
  RuntimeTestAccess::set_counters(*h.runtime, kCounterMax, 0);
  auto state = h.runtime->lock_state();
  auto epoch = stop_current_intent(*h.runtime, state);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, kCounterMax);
  EXPECT_EQ(state->status.lifecycle, Lifecycle::Stopped);
  EXPECT_TRUE(h.sink->records.empty());
}

TEST(AdvanceIntent, OneEpochLeftIsStillTaken) {
  Harness h;
  // kCounterMax - 1 can still advance to kCounterMax, so the limit value itself is usable once.
  RuntimeTestAccess::set_counters(*h.runtime, kCounterMax - 1, 0);
  auto state = h.runtime->lock_state();
  auto epoch = stop_current_intent(*h.runtime, state);
  ASSERT_TRUE(epoch) << static_cast<int>(epoch.error());
  EXPECT_EQ(*epoch, kCounterMax);
  EXPECT_EQ(state->status.lifecycle, Lifecycle::Stopping);
}

TEST(PublishCore, RaisesTheGenerationAndRecordsTheCore) {
  Harness h;
  auto first_flag = make_generation_flag();
  // Publishing at the current epoch 0 raises the generation from 0 to 1, and the token follows.
  ASSERT_TRUE(publish_core(*h.runtime, 0, std::make_shared<FakeCoreTerminator>(), first_flag));
  EXPECT_EQ(h.runtime->generation(), 1u);
  EXPECT_EQ(h.status().token.generation, 1u);

  // The published flag is the one a later stop gives up.
  auto second_flag = make_generation_flag();
  // A second publish at the same epoch raises the generation to 2; only the flag of the latest
  // publish is cleared by the stop, and the first flag stays true.
  ASSERT_TRUE(publish_core(*h.runtime, 0, std::make_shared<FakeCoreTerminator>(), second_flag));
  auto state = h.runtime->lock_state();
  ASSERT_TRUE(stop_current_intent(*h.runtime, state));
  EXPECT_TRUE(first_flag->load());
  EXPECT_FALSE(second_flag->load());
}

TEST(PublishCore, AfterAnInterveningStopIsCancelledAndLeavesTheGeneration) {
  Harness h;
  {
    auto state = h.runtime->lock_state();
    // The stop raises the epoch to 1, so the publish below for epoch 0 is stale.
    ASSERT_TRUE(stop_current_intent(*h.runtime, state));
  }
  auto process = std::make_shared<FakeCoreTerminator>();
  auto result = publish_core(*h.runtime, 0, process, make_generation_flag());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorCode::Cancelled);
  EXPECT_EQ(h.runtime->generation(), 0u);
  // The cancelled publish keeps no reference to the core, leaving the test's own copy as the only
  // one.
  EXPECT_EQ(process.use_count(), 1);  // the reference was released
}

TEST(PublishCore, AFailedLaunchStillRaisesTheGenerationByOne) {
  Harness h;
  // The launch error is passed in place of a core, and it is returned only after the generation
  // has been spent.
  auto result = publish_core(*h.runtime, 0, common::fail(ErrorCode::IdentityRejected),
                             make_generation_flag());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorCode::IdentityRejected);
  EXPECT_EQ(h.runtime->generation(), 1u);
  EXPECT_EQ(h.status().token.generation, 1u);
}

TEST(PublishCore, AnExhaustedGenerationAnswersInternal) {
  Harness h;
  // With the generation at kCounterMax there is no next generation, so publishing fails with
  // Internal and the counter stays put.
  RuntimeTestAccess::set_counters(*h.runtime, 0, kCounterMax);
  auto result =
      publish_core(*h.runtime, 0, std::make_shared<FakeCoreTerminator>(), make_generation_flag());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorCode::Internal);
  EXPECT_EQ(h.runtime->generation(), kCounterMax);
}

TEST(RecordLifecycle, ARecordForAStaleEpochChangesNothing) {
  Harness h;
  {
    auto state = h.runtime->lock_state();
    // The stop makes epoch 1 current, so the record for epoch 0 is dropped entirely: no status
    // change, no sink entry.
    ASSERT_TRUE(stop_current_intent(*h.runtime, state));
  }
  h.sink->records.clear();
  const Status before = h.status();
  record_lifecycle(*h.runtime, 0, Lifecycle::Failed, ErrorCode::CoreFailed, nullptr);
  EXPECT_EQ(h.status(), before);
  EXPECT_TRUE(h.sink->records.empty());
}

TEST(RecordLifecycle, SetsTheStatusAndEndsTheLeaseWhenTheCoreEnds) {
  struct Case {
    std::optional<StopReason> stop_reason_before;
    Lifecycle lifecycle;
    std::optional<ErrorCode> error;
    std::optional<StopReason> stop_reason_after;
  };
  // Rows trace how stop_reason is derived: Stopped with no error keeps an existing reason, but
  // with none set, or with an error, or on Failed, it becomes Failed.
  const Case cases[] = {
      {StopReason::Requested, Lifecycle::Stopped, std::nullopt, StopReason::Requested},
      {std::nullopt, Lifecycle::Stopped, std::nullopt, StopReason::Failed},
      {StopReason::Requested, Lifecycle::Stopped, ErrorCode::CoreFailed, StopReason::Failed},
      {StopReason::LeaseExpired, Lifecycle::Failed, std::nullopt, StopReason::Failed},
  };
  for (const auto& c : cases) {
    Harness h;
    auto running = spec("alpha", true);
    // Starts from Ready with a node selected, so the later checks show that ending the core clears
    // the node and the split flag.
    record_lifecycle(*h.runtime, 0, Lifecycle::Ready, std::nullopt, &running);
    grant(h, client(10), 30s);
    h.runtime->lock_state()->status.stop_reason = c.stop_reason_before;
    record_lifecycle(*h.runtime, 0, c.lifecycle, c.error, nullptr);
    auto state = h.runtime->lock_state();
    EXPECT_EQ(state->status.lifecycle, c.lifecycle);
    EXPECT_EQ(state->status.error, c.error);
    EXPECT_EQ(state->status.stop_reason, c.stop_reason_after);
    EXPECT_FALSE(state->status.selected_node);
    EXPECT_FALSE(state->status.smart_split);
    // Ending the core expires the lease without marking a stop as issued, unlike advance_intent.
    EXPECT_TRUE(state->lease->expired);
    EXPECT_FALSE(state->lease->stop_issued);
    EXPECT_EQ(h.sink->records.back(), (LifecycleRecord{0, 0, c.lifecycle, c.error}));
  }
}

TEST(RecordLifecycle, ASpecificationGivesTheSelectedNodeAndSmartSplit) {
  Harness h;
  auto restored = spec("beta", false);
  // A specification with Ready sets node and split from it, and an error passed alongside is still
  // stored with Ready.
  record_lifecycle(*h.runtime, 0, Lifecycle::Ready, ErrorCode::ControllerFailed, &restored);
  Status status = h.status();
  EXPECT_EQ(status.lifecycle, Lifecycle::Ready);
  EXPECT_EQ(status.selected_node, "beta");
  EXPECT_EQ(status.smart_split, false);
  EXPECT_EQ(status.error, ErrorCode::ControllerFailed);
}

TEST(StatusForCaller, OnlyTheLeaseOwnersUserSeesMoreThanTokenAndLifecycle) {
  Harness h;
  auto running = spec("alpha", true);
  record_lifecycle(*h.runtime, 0, Lifecycle::Ready, std::nullopt, &running);
  auto owner = client(10, 1);
  // The lease runs 30s; after 5s the owner's user sees 25000 ms left.
  grant(h, owner, 30s);
  h.clock->advance(5s);

  // Visibility is decided by the user, not the process: client(11, 1) shares user 1 with the
  // owner.
  auto sibling = client(11, 1);  // same user, another process
  Status full = status_for_caller(*h.runtime, sibling.get());
  EXPECT_EQ(full.selected_node, "alpha");
  ASSERT_TRUE(full.lease);
  EXPECT_EQ(full.lease->remaining_ms, 25000u);

  auto stranger = client(20, 2);
  // A different user and a null caller are treated the same; both keep only token and lifecycle.
  for (const Client* caller :
       {static_cast<const Client*>(stranger.get()), static_cast<const Client*>(nullptr)}) {
    Status redacted = status_for_caller(*h.runtime, caller);
    EXPECT_EQ(redacted.token, full.token);
    EXPECT_EQ(redacted.lifecycle, Lifecycle::Ready);
    EXPECT_FALSE(redacted.selected_node);
    EXPECT_FALSE(redacted.smart_split);
    EXPECT_FALSE(redacted.error);
    EXPECT_FALSE(redacted.lease);
    EXPECT_FALSE(redacted.stop_reason);
  }
}

TEST(StatusForCaller, WithoutAnyLeaseNobodySeesTheDetails) {
  Harness h;
  // With no lease there is no owner, so even the stop_reason a fresh runtime holds is hidden.
  EXPECT_FALSE(status_for_caller(*h.runtime, client(10).get()).stop_reason);
}

TEST(LeaseRemaining, TheEarlierOfBothClocksCounts) {
  Harness h;
  grant(h, client(10), 10s);
  struct Case {
    std::chrono::milliseconds system_shift;
    std::uint32_t remaining_ms;
  };
  // With a 10s lease, each row shifts only the wall clock: +30000 ms puts it past the deadline
  // (0), -30000 ms leaves the monotonic 10000, and +4000 ms gives 6000, the earlier of both.
  const Case cases[] = {{30000ms, 0}, {-30000ms, 10000}, {4000ms, 6000}, {1ms, 9999}, {0ms, 10000}};
  for (const auto& c : cases) {
    const Lease lease = *h.runtime->lock_state()->lease;
    const auto system_time =
        h.clock->system_time() + static_cast<std::uint64_t>(c.system_shift.count() * 10000);
    EXPECT_EQ(lease_remaining_ms(lease, h.clock->now(), system_time), c.remaining_ms)
        << c.system_shift.count();
  }
  Lease distant;
  // One year exceeds a 32-bit millisecond count, so the result saturates at 4294967295 rather than
  // wrapping.
  distant.deadline = h.clock->now() + std::chrono::hours(24 * 365);
  distant.wall_deadline = kCounterMax;
  EXPECT_EQ(lease_remaining_ms(distant, h.clock->now(), h.clock->system_time()), 4294967295u);
  // Adding 1 ms to a wall time five units below kCounterMax saturates at kCounterMax instead of
  // overflowing.
  EXPECT_EQ(wall_deadline_after(kCounterMax - 5, 1ms), kCounterMax);
}

TEST(ApplyTicketOpen, ChecksInOrderAndGivesThePermitBackOnEveryRefusal) {
  Harness h;
  // Epoch 2 and generation 5; each row fails one more field than the next, in the order instance,
  // epoch, generation.
  RuntimeTestAccess::set_counters(*h.runtime, 2, 5);
  struct Case {
    StateToken expected;
    ErrorCode result;
  };
  const Case cases[] = {
      {{std::string(64, 'b'), 5, 2}, ErrorCode::InstanceConflict},
      {{kInstance, 4, 1}, ErrorCode::IntentConflict},
      {{kInstance, 4, 2}, ErrorCode::GenerationConflict},
  };
  for (const auto& c : cases) {
    auto opened = open_apply_ticket(*h.runtime, c.expected);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.result);
    // The single apply permit is taken before the token checks and must be returned on each
    // refusal, so it is back at 1 after every row.
    EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
  }
  auto opened = open_apply_ticket(*h.runtime, h.token());
  ASSERT_TRUE(opened);
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 0u);
  // With the only permit held, a second ticket is refused as Busy even though its token is
  // current.
  auto second = open_apply_ticket(*h.runtime, h.token());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrorCode::Busy);
  auto ticket = opened->ticket();
  // Releasing the opened ticket finishes it and returns the permit.
  opened->release();
  EXPECT_TRUE(ticket->is_finished());
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
}

TEST(ApplyTicketOpen, BusyWhileStoppingAndInternalAtExhaustedCounters) {
  Harness stopping;
  {
    auto state = stopping.runtime->lock_state();
    // A stop leaves the runtime Stopping; a token taken after the stop is current, yet opening is
    // refused as Busy.
    ASSERT_TRUE(stop_current_intent(*stopping.runtime, state));
  }
  auto busy = open_apply_ticket(*stopping.runtime, stopping.token());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ErrorCode::Busy);

  // A ticket needs room for one more of each counter, so kCounterMax in either answers Internal
  // and the permit is returned.
  for (auto [epoch, generation] :
       {std::pair{kCounterMax, std::uint64_t{0}}, std::pair{std::uint64_t{0}, kCounterMax}}) {
    Harness h;
    RuntimeTestAccess::set_counters(*h.runtime, epoch, generation);
    auto opened = open_apply_ticket(*h.runtime, h.token());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ErrorCode::Internal);
    EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
  }
  // One left of either counter is still enough.
  for (auto [epoch, generation] : {std::pair{kCounterMax - 1, std::uint64_t{0}},
                                   std::pair{std::uint64_t{0}, kCounterMax - 1}}) {
    SCOPED_TRACE(epoch);
    Harness h;
    RuntimeTestAccess::set_counters(*h.runtime, epoch, generation);
    auto opened = open_apply_ticket(*h.runtime, h.token());
    EXPECT_TRUE(opened) << static_cast<int>(opened.error());
  }
}

TEST(ApplyTicketOps, CancelGivesUpTheWaitersGenerationUnlessFinished) {
  // Tickets are built directly here, outside any runtime, to drive cancel, finish and waiter
  // registration alone.
  ApplyTicket ticket(StateToken{kInstance, 0, 0});
  auto flag = make_generation_flag();
  ASSERT_TRUE(ticket.register_waiter(flag));
  EXPECT_TRUE(ticket.check_cancelled());
  // Cancelling clears the registered waiter's flag, and check_cancelled then reports
  // DeadlineExceeded.
  ticket.cancel();
  EXPECT_FALSE(flag->load());
  ASSERT_FALSE(ticket.check_cancelled());
  EXPECT_EQ(ticket.check_cancelled().error(), ErrorCode::DeadlineExceeded);

  // A launch that registers after the cancel gives its generation up at once.
  auto late = make_generation_flag();
  auto registered = ticket.register_waiter(late);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), ErrorCode::DeadlineExceeded);
  EXPECT_FALSE(late->load());

  ApplyTicket finished(StateToken{kInstance, 0, 0});
  auto kept = make_generation_flag();
  ASSERT_TRUE(finished.register_waiter(kept));
  // Once finished, cancel has no effect: the flag stays set, the ticket is not cancelled and the
  // waiter reference is dropped.
  finished.finish();
  finished.cancel();
  EXPECT_TRUE(kept->load());
  EXPECT_FALSE(finished.is_cancelled());
  EXPECT_EQ(kept.use_count(), 1);  // finish released the waiter
}

TEST(CommitGeneration, CommitsForTheTicketsEpochOnly) {
  Harness h;
  auto committed = spec("alpha", true);
  // Each commit takes the core slot with try_lock and expects it to be free.
  auto commit = [&](ApplyTicket& ticket) -> RuntimeResult<> {
    auto slot = h.runtime->core_slot().try_lock();
    EXPECT_TRUE(slot);
    return commit_generation(*h.runtime, *slot, ticket, committed);
  };

  ApplyTicket cancelled(h.token());
  cancelled.cancel();
  // A cancelled ticket is refused with DeadlineExceeded before its epoch is looked at.
  auto result = commit(cancelled);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorCode::DeadlineExceeded);

  ApplyTicket overtaken(h.token());
  {
    auto state = h.runtime->lock_state();
    ASSERT_TRUE(stop_current_intent(*h.runtime, state));
  }
  // The ticket's epoch 0 has been overtaken by the stop, so the commit is Cancelled and the ticket
  // stays unfinished.
  result = commit(overtaken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorCode::Cancelled);
  EXPECT_FALSE(overtaken.is_finished());

  ASSERT_TRUE(
      publish_core(*h.runtime, 1, std::make_shared<FakeCoreTerminator>(), make_generation_flag()));
  ApplyTicket current(h.token());
  h.sink->records.clear();
  ASSERT_TRUE(commit(current));
  EXPECT_TRUE(current.is_finished());
  Status status = h.status();
  EXPECT_EQ(status.token, (StateToken{kInstance, 1, 1}));
  EXPECT_EQ(status.lifecycle, Lifecycle::Ready);
  EXPECT_EQ(status.selected_node, "alpha");
  EXPECT_EQ(status.smart_split, true);
  EXPECT_FALSE(status.stop_reason);
  EXPECT_FALSE(status.error);
  auto slot = h.runtime->core_slot().try_lock();
  ASSERT_TRUE(slot);
  // The committed specification is stored in the core slot as well as reflected in status.
  EXPECT_EQ((*slot)->committed, committed);
  ASSERT_EQ(h.sink->records.size(), 1u);
  EXPECT_EQ(h.sink->records[0], (LifecycleRecord{1, 1, Lifecycle::Ready, std::nullopt}));
}

TEST(CoreExitNotice, RaisesOnlyUpwards) {
  Harness h;
  auto receiver = h.runtime->subscribe_core_exit();
  // Each raise only moves its epoch upward: stopped stays 3 after the later 2, and failed becomes
  // 1 from its initial value.
  h.runtime->raise_stopped_epoch(3);
  h.runtime->raise_stopped_epoch(2);
  h.runtime->raise_failed_epoch(1);
  EXPECT_EQ(receiver.borrow(), (CoreExit{3, 1}));
}

}  // namespace
}  // namespace runtime_test
