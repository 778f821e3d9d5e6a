/*
 * Tests the rules a client lease puts on applying, renewing, stopping and controller requests, and
 * the lease timer. Each test builds a fresh Harness on a manual clock, admits applies through
 * small helpers, moves the clock and runs the scheduler so that spawned tasks such as the timer, a
 * stop completion or the harness's watcher can act. Results are then read from the intent epoch,
 * the free apply permits, the lease and the status. An ended lease is enforced by whichever comes
 * first: the timer's next check, or the next admission, renewal or controller request.
 */
#include "managed_v3/runtime/lease_admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "managed_v3/runtime/lease_timer.h"
#include "managed_v3/runtime/shutdown.h"
#include "tests/managed_v3/runtime/runtime_harness.h"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;
using managed_v3::StateToken;
using managed_v3::Status;
using managed_v3::StopToken;

// 10 s, inside the 5 to 300 s range tested below.
constexpr std::uint32_t kTtl = 10000;

// Uses the harness's current token, so only the condition under test can cause a refusal.
RuntimeResult<ApplyAdmission> try_apply(Harness& h, const std::shared_ptr<FakeClient>& caller,
                                        std::uint32_t ttl = kTtl,
                                        std::optional<std::uint64_t> owner_op = std::nullopt) {
  return admit_apply(h.runtime, caller, h.token(), ttl, owner_op);
}

// Admits an apply and lets its (absent) task end at once.
void applied(Harness& h, const std::shared_ptr<FakeClient>& caller, std::uint32_t ttl = kTtl) {
  // Releasing finishes the ticket and frees the apply permit. Without it the permit stays taken
  // and the next apply is refused Busy.
  auto admitted = try_apply(h, caller, ttl);
  ASSERT_TRUE(admitted);
  admitted->release();
}

template <class T>
void expect_error(const RuntimeResult<T>& result, ErrorCode code) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), code);
}

// Both bounds are inclusive. At 5000 and 300000 ms the apply is admitted. At 4999 and 300001 ms it
// is refused with InvalidManagedSpec, and the single permit stays free.
TEST(AdmitApply, LeaseTimeToLiveMustLieBetween5And300Seconds) {
  struct Case {
    std::uint32_t ttl;
    bool admitted;
  };
  for (const auto& c :
       {Case{4999, false}, Case{5000, true}, Case{300000, true}, Case{300001, false}}) {
    Harness h;
    auto result = try_apply(h, client(10), c.ttl);
    EXPECT_EQ(bool(result), c.admitted) << c.ttl;
    // The `!result` guard keeps error() from being read when an out-of-range value was wrongly
    // admitted.
    if (!c.admitted && !result) {
      EXPECT_EQ(result.error(), ErrorCode::InvalidManagedSpec);
      EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
    }
  }
}

// Each row sets up the refusal it names together with refusals that come later in the order; the
// first one in the order decides, no stop is made and no permit is kept.
TEST(AdmitApply, ChecksInOrder) {
  // The order the rows establish is: a recorded shutdown (Busy), a stale owner operation, another
  // client's live lease, the time to live, then enforcing an ended lease. Separately, a held
  // permit (Busy) comes before a generation conflict, and a full client table (Busy) comes before
  // the grant.
  struct Case {
    const char* name;
    std::function<void(Harness&, const std::shared_ptr<FakeClient>&)> setup;
    std::uint32_t ttl;
    std::optional<std::uint64_t> owner_op;
    bool stale_generation;
    ErrorCode result;
  };
  // The caller's own earlier apply with owner operation 5.
  const auto applied_with_op_5 = [](Harness& h, const std::shared_ptr<FakeClient>& caller) {
    auto admitted = try_apply(h, caller, kTtl, 5);
    ASSERT_TRUE(admitted);
    admitted->release();
  };
  // Keeps the running row's admission alive through the admit_apply call so its permit stays
  // taken. It is reset at the end of every row.
  std::optional<ApplyAdmission> running;
  const Case cases[] = {
      {"a recorded shutdown before a stale owner operation",
       [&](Harness& h, const std::shared_ptr<FakeClient>& caller) {
         // Both the repeated owner operation 5 and the ttl of 4999 would refuse too, but the
         // recorded shutdown answers first with Busy.
         applied_with_op_5(h, caller);
         (void)request_shutdown(h.runtime, false);
       },
       4999, 5, false, ErrorCode::Busy},
      {"a stale owner operation before the time to live", applied_with_op_5, 4999, 5, false,
       ErrorCode::StaleOperation},
      {"another client's lease before the time to live",
       [](Harness& h, const std::shared_ptr<FakeClient>&) { applied(h, client(11)); }, 4999,
       std::nullopt, false, ErrorCode::NotLeaseOwner},
      {"the time to live before an ended lease is enforced",
       [](Harness& h, const std::shared_ptr<FakeClient>& caller) {
         // A 5000 ms lease passed by 5500 ms would be enforced, which stops the core. The ttl of
         // 4999 refuses before that, as the unchanged epoch checked below shows.
         applied(h, caller, 5000);
         h.clock->advance(5500ms);
       },
       4999, std::nullopt, false, ErrorCode::InvalidManagedSpec},
      {"a running apply before the expected token",
       [&](Harness& h, const std::shared_ptr<FakeClient>& caller) {
         auto admitted = try_apply(h, caller);
         ASSERT_TRUE(admitted);
         running.emplace(std::move(*admitted));
       },
       kTtl, std::nullopt, true, ErrorCode::Busy},
      {"a full client table before the grant",
       [](Harness& h, const std::shared_ptr<FakeClient>&) {
         // Pids 100 to 115 fill the table with 16 live clients, so the caller (pid 10) is a 17th,
         // new one. Recording Stopped for the current epoch ends the stop that these calls made,
         // which leaves only the table to refuse.
         for (std::uint32_t pid = 100; pid < 116; ++pid) {
           ASSERT_TRUE(stop_owner_op(*h.runtime, client(pid), h.stop_token(), 1));
         }
         record_lifecycle(*h.runtime, h.runtime->intent_epoch(), Lifecycle::Stopped, std::nullopt,
                          nullptr);
       },
       kTtl, 1, false, ErrorCode::Busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto caller = client(10);
    c.setup(h, caller);
    // Lets the tasks started in setup run before the snapshot is taken.
    h.run();
    // The snapshot taken before the call is compared after it: a refusal must change neither the
    // epoch, nor the free permits, nor the lease's owner or deadline.
    const std::uint64_t epoch = h.runtime->intent_epoch();
    const std::size_t permits = h.runtime->apply_slot().available_permits();
    const std::optional<Lease> lease = h.runtime->lock_state()->lease;
    StateToken expected = h.token();
    // Only the running row sets a stale generation. There the held permit's Busy must win over
    // GenerationConflict.
    if (c.stale_generation) expected.generation = 7;
    expect_error(admit_apply(h.runtime, caller, expected, c.ttl, c.owner_op), c.result);
    EXPECT_EQ(h.runtime->intent_epoch(), epoch);
    EXPECT_EQ(h.runtime->apply_slot().available_permits(), permits);
    const std::optional<Lease> after = h.runtime->lock_state()->lease;
    EXPECT_EQ(after.has_value(), lease.has_value());
    if (after && lease) {
      EXPECT_EQ(after->owner, lease->owner);
      EXPECT_EQ(after->deadline, lease->deadline);
    }
    running.reset();
  }
}

TEST(AdmitApply, GrantsTheLeaseToTheCallerAndHoldsThePermitUntilReleased) {
  Harness h;
  auto owner = client(10);
  // A ttl of 20000 ms sets the deadline to the clock's now plus 20 s, as checked below.
  auto admitted = try_apply(h, owner, 20000);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 0u);
  {
    auto state = h.runtime->lock_state();
    ASSERT_TRUE(state->lease);
    EXPECT_TRUE(state->lease->owner->same_client(*owner));
    EXPECT_EQ(state->lease->deadline, h.clock->now() + 20s);
    EXPECT_TRUE(state->lease->live());
  }
  // The owner itself is refused Busy while its own admission still holds the permit.
  expect_error(try_apply(h, owner), ErrorCode::Busy);
  auto ticket = admitted->ticket();
  admitted->release();
  EXPECT_TRUE(ticket->is_finished());
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
}

// The generation check and the caller's identity check refuse after a ticket is taken, yet the
// permit count returns to 1. An exited caller gets no lease.
TEST(AdmitApply, RefusalsAfterTheTicketReturnThePermit) {
  Harness h;
  auto caller = client(10);
  StateToken stale = h.token();
  stale.generation = 3;
  expect_error(admit_apply(h.runtime, caller, stale, kTtl, std::nullopt),
               ErrorCode::GenerationConflict);
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);

  caller->exit();
  expect_error(try_apply(h, caller), ErrorCode::ClientIdentityRejected);
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
  EXPECT_FALSE(h.runtime->lock_state()->lease);
}

TEST(AdmitApply, AnotherClientsLiveLeaseBlocksUntilItsOwnerExits) {
  Harness h;
  auto owner = client(10, 1);
  applied(h, owner);
  // Pid 11 shares the owner's user but is another process, so it is refused while the owner lives.
  expect_error(try_apply(h, client(11, 1)), ErrorCode::NotLeaseOwner);
  owner->exit();
  // The owner's exit ends the lease by enforcement first: the core is stopped.
  expect_error(try_apply(h, client(11, 1)), ErrorCode::IntentConflict);
  EXPECT_EQ(h.status().stop_reason, StopReason::ClientExited);
}

// No timer is spawned here. A 5000 ms lease passed by 5500 ms is ended by the apply itself: epoch
// 0 becomes 1 and the lifecycle becomes Stopping. Running the scheduler lets the watcher for epoch
// 1 carry the lifecycle to Stopped.
TEST(AdmitApply, AnExpiredLeaseIsEnforcedByTheNextApplyBeforeTheTimerRuns) {
  Harness h;
  auto owner = client(10);
  applied(h, owner, 5000);
  h.clock->advance(5500ms);
  expect_error(try_apply(h, owner), ErrorCode::IntentConflict);
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopping);
  EXPECT_EQ(h.status().stop_reason, StopReason::LeaseExpired);
  h.run();
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
  // With the new token the same client is admitted again.
  EXPECT_TRUE(try_apply(h, owner));
}

// After the owner's stop at clock start, a client of another user is still refused at 59999 ms,
// while the owner's own user is admitted at once. The second harness shows that at 60 s the other
// user is admitted and previous_owner is cleared.
TEST(AdmitApply, AnotherUserWaitsOutThePreviousOwnersHold) {
  Harness h;
  auto owner = client(10, 1);
  applied(h, owner);
  auto stopped = stop(*h.runtime, *owner, h.stop_token());
  ASSERT_TRUE(stopped);
  spawn_stop_completion(h.runtime, *stopped);
  h.run();
  ASSERT_EQ(h.status().lifecycle, Lifecycle::Stopped);

  auto other_user = client(20, 2);
  h.clock->advance(59999ms);
  expect_error(try_apply(h, other_user), ErrorCode::NotLeaseOwner);
  // The previous owner's user is not held back.
  auto same_user = try_apply(h, client(12, 1));
  ASSERT_TRUE(same_user);
  same_user->release();

  Harness later;
  auto first = client(10, 1);
  applied(later, first);
  {
    auto state = later.runtime->lock_state();
    // Here the stop goes through stop_current_intent directly, and epoch 1 is completed by hand.
    ASSERT_TRUE(stop_current_intent(*later.runtime, state));
  }
  spawn_stop_completion(later.runtime, 1);
  later.run();
  later.clock->advance(60s);
  EXPECT_TRUE(try_apply(later, client(20, 2)));
  EXPECT_FALSE(later.runtime->lock_state()->previous_owner);
}

// A Failed record marks the lease expired without issuing a stop. The owner applies again on it
// without a stop. A new process of the same user instead triggers the stop: it is refused with
// IntentConflict, the epoch becomes 1, and after the watcher has run that process is admitted.
TEST(AdmitApply, ALeaseReleasedByACoreFailureIsSupersededByAnotherClient) {
  Harness h;
  auto owner = client(10, 1);
  applied(h, owner);
  record_lifecycle(*h.runtime, 0, Lifecycle::Failed, ErrorCode::CoreFailed, nullptr);
  {
    auto state = h.runtime->lock_state();
    ASSERT_TRUE(state->lease->expired);
    ASSERT_FALSE(state->lease->stop_issued);
  }
  // The owner itself applies on the released lease without a stop.
  auto own = try_apply(h, owner);
  ASSERT_TRUE(own);
  own->release();
  record_lifecycle(*h.runtime, 0, Lifecycle::Failed, ErrorCode::CoreFailed, nullptr);

  auto restarted = client(11, 1);
  expect_error(try_apply(h, restarted), ErrorCode::IntentConflict);
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
  h.run();
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(try_apply(h, restarted));
}

// Owner operations must strictly grow. After 5, both 5 and 4 are refused with StaleOperation and
// leave the permit free. Then 6 is admitted and stored as the client's last operation.
TEST(AdmitApply, OwnerOperationsMustGrowPerClient) {
  Harness h;
  auto caller = client(10);
  auto first = try_apply(h, caller, kTtl, 5);
  ASSERT_TRUE(first);
  first->release();
  expect_error(try_apply(h, caller, kTtl, 5), ErrorCode::StaleOperation);
  expect_error(try_apply(h, caller, kTtl, 4), ErrorCode::StaleOperation);
  EXPECT_EQ(h.runtime->apply_slot().available_permits(), 1u);
  auto next = try_apply(h, caller, kTtl, 6);
  ASSERT_TRUE(next);
  next->release();
  EXPECT_EQ(h.runtime->lock_state()->clients.entries().at(0).last_owner_op, 6u);
}

// The timer checks once a second. At 1 to 4 s the 5000 ms lease is still live. At 5 s the deadline
// is reached, and the timer stops the core: epoch 1, the watcher is called for 1, the lifecycle
// ends Stopped, and stop_issued is set.
TEST(LeaseTimer, EndsALeaseWhenItsTimeRunsOut) {
  Harness h;
  spawn_lease_timer(h.runtime);
  h.run();
  applied(h, client(10), 5000);
  for (int second = 1; second < 5; ++second) {
    h.clock->advance(1s);
    h.run();
    EXPECT_EQ(h.runtime->intent_epoch(), 0u) << second;
  }
  h.clock->advance(1s);
  h.run();
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
  EXPECT_EQ(h.status().stop_reason, StopReason::LeaseExpired);
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
  EXPECT_TRUE(h.runtime->lock_state()->lease->stop_issued);
}

// The first check wakes at 4999 ms, before the 5000 ms deadline. The next comes at 4999 plus 1000
// = 5999 ms, so the epoch is still 0 at 5998 ms and becomes 1 at 5999 ms.
TEST(LeaseTimer, TwoChecksAreExactlyOnePeriodApart) {
  // Spelled out, so that a changed period fails the test.
  constexpr auto kPeriod = 1s;
  Harness h;
  spawn_lease_timer(h.runtime);
  h.run();
  applied(h, client(10), 5000);
  // One jump wakes the first check late, just before the deadline; the next check comes one
  // period after that one, though the lease has ended meanwhile.
  h.clock->advance(4999ms);
  h.run();
  h.clock->advance(kPeriod - 1ms);
  h.run();
  EXPECT_EQ(h.runtime->intent_epoch(), 0u) << "checked again before a period had passed";
  h.clock->advance(1ms);
  h.run();
  EXPECT_EQ(h.runtime->intent_epoch(), 1u) << "no check one period after the last";
}

// With 300 s left, the owner's exit decides, and the reason is ClientExited. With 5000 ms and a 5
// s advance, both conditions hold and LeaseExpired wins.
TEST(LeaseTimer, EndsALeaseWhoseOwnerExited) {
  struct Case {
    const char* name;
    std::uint32_t ttl;
    StopReason reason;
  };
  // When the time has run out too, the time decides.
  for (const auto& c : {Case{"time left", 300000, StopReason::ClientExited},
                        Case{"time run out", 5000, StopReason::LeaseExpired}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    spawn_lease_timer(h.runtime);
    h.run();
    auto owner = client(10);
    applied(h, owner, c.ttl);
    owner->exit();
    h.clock->advance(5s);
    h.run();
    EXPECT_EQ(h.runtime->intent_epoch(), 1u);
    EXPECT_EQ(h.status().stop_reason, c.reason);
  }
}

// The monotonic clock moves only 1 s, but the system clock is shifted 120 s past the 60 s
// deadline. That alone ends the lease at the next check.
TEST(LeaseTimer, AWallClockMovedPastTheDeadlineEndsTheLease) {
  Harness h;
  spawn_lease_timer(h.runtime);
  h.run();
  applied(h, client(10), 60000);
  h.clock->shift_system_time(120s);
  h.clock->advance(1s);
  h.run();
  EXPECT_EQ(h.status().stop_reason, StopReason::LeaseExpired);
}

// The timer sleeps once while the runtime lives. After the last strong reference is gone, the
// timer's next wake finds no runtime and it does not sleep again.
TEST(LeaseTimer, HoldsOnlyAWeakReferenceAndEndsWithTheRuntime) {
  Harness h;
  spawn_lease_timer(h.runtime);
  h.run();
  EXPECT_EQ(h.clock->sleepers(), 1u);
  std::weak_ptr<ManagedRuntime> weak = h.runtime;
  h.runtime.reset();
  EXPECT_TRUE(weak.expired());
  h.clock->advance(1s);
  h.run();
  EXPECT_EQ(h.clock->sleepers(), 0u);
}

// The rows show the order. Without a lease the answer is LeaseExpired. Another caller is refused
// before the instance is checked. The instance is checked before the expired mark (that row has
// both). An expired mark or a reached deadline comes before the epoch. A token epoch of 5 against
// 0 gives IntentConflict.
TEST(RenewLease, ChecksInOrder) {
  const auto owner = client(10);
  const auto other = client(11);
  struct Case {
    const char* name;
    bool with_lease;
    std::shared_ptr<FakeClient> caller;
    StopToken expected;
    bool lease_marked_expired;
    bool deadline_passed;
    ErrorCode result;
  };
  const Case cases[] = {
      {"no lease", false, owner, {kInstance, 0}, false, false, ErrorCode::LeaseExpired},
      {"not the owner",
       true,
       other,
       {std::string(64, 'b'), 5},
       false,
       false,
       ErrorCode::NotLeaseOwner},
      {"instance",
       true,
       owner,
       {std::string(64, 'b'), 5},
       true,
       false,
       ErrorCode::InstanceConflict},
      {"marked expired", true, owner, {kInstance, 5}, true, false, ErrorCode::LeaseExpired},
      {"ended by its time", true, owner, {kInstance, 5}, false, true, ErrorCode::LeaseExpired},
      {"intent epoch", true, owner, {kInstance, 5}, false, false, ErrorCode::IntentConflict},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.with_lease) applied(h, owner);
    if (c.lease_marked_expired) h.runtime->lock_state()->lease->expired = true;
    if (c.deadline_passed) h.clock->advance(std::chrono::milliseconds(kTtl));
    auto result = renew_lease(*h.runtime, *c.caller, c.expected);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.result) << c.name;
  }
}

// 6 s into an 8000 ms lease, the renewal resets the deadline to now plus 8 s, and the answered
// status includes the lease with the full 8000 ms remaining.
TEST(RenewLease, ExtendsTheDeadlineAndAnswersTheUnredactedStatus) {
  Harness h;
  auto owner = client(10);
  applied(h, owner, 8000);
  h.clock->advance(6s);
  auto renewed = renew_lease(*h.runtime, *owner, h.stop_token());
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(renewed->lease);
  EXPECT_EQ(renewed->lease->remaining_ms, 8000u);
  EXPECT_EQ(h.runtime->lock_state()->lease->deadline, h.clock->now() + 8s);
}

// At exactly 5000 ms the renewal is refused and records LeaseExpired as the reason, but it makes
// no stop: the epoch stays 0. The timer's check at the same instant then advances the epoch and
// uses up the pending reason.
TEST(RenewLease, AfterTheDeadlineMarksTheLeaseAndTheTimerStopsTheCore) {
  Harness h;
  spawn_lease_timer(h.runtime);
  h.run();
  auto owner = client(10);
  applied(h, owner, 5000);
  h.clock->advance(5000ms);  // the timer has not run for this instant yet
  expect_error(renew_lease(*h.runtime, *owner, h.stop_token()), ErrorCode::LeaseExpired);
  EXPECT_EQ(h.status().stop_reason, StopReason::LeaseExpired);
  EXPECT_NE(h.status().lifecycle, Lifecycle::Stopping);
  EXPECT_EQ(h.runtime->intent_epoch(), 0u);
  h.run();  // the timer's check at this instant
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
  auto state = h.runtime->lock_state();
  EXPECT_EQ(state->status.stop_reason, StopReason::LeaseExpired);
  EXPECT_FALSE(state->pending_stop_reason);
}

// The exited owner's renewal is refused and leaves ClientExited pending. A controller request from
// another client then enforces the lease: it is refused itself, and the epoch becomes 1 with
// reason ClientExited.
TEST(RenewLease, AnExitedOwnerLeavesClientExitedForTheNextEnforcement) {
  Harness h;
  auto owner = client(10);
  applied(h, owner);
  owner->exit();
  expect_error(renew_lease(*h.runtime, *owner, h.stop_token()), ErrorCode::LeaseExpired);
  EXPECT_EQ(h.runtime->lock_state()->pending_stop_reason, StopReason::ClientExited);
  // A controller request enforces it.
  expect_error(admit_controller_request(h.runtime, *client(11)), ErrorCode::LeaseExpired);
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
  EXPECT_EQ(h.status().stop_reason, StopReason::ClientExited);
}

// A plain stop returns the new epoch, 1. Repeating it with the same token conflicts, because the
// epoch has moved on.
TEST(Stop, WithoutOwnerOpOnlyTheLeaseOwnerStopsAndTheSameTokenTwiceConflicts) {
  Harness h;
  auto owner = client(10, 1);
  applied(h, owner);
  expect_error(stop(*h.runtime, *client(11, 1), h.stop_token()), ErrorCode::NotLeaseOwner);
  const StopToken token = h.stop_token();
  auto stopped = stop(*h.runtime, *owner, token);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 1u);
  expect_error(stop(*h.runtime, *owner, token), ErrorCode::IntentConflict);
  // Even an expired lease keeps other clients out of a plain stop.
  expect_error(stop(*h.runtime, *client(11, 1), h.stop_token()), ErrorCode::NotLeaseOwner);
}

// A sibling of the same user passes with owner_op. While the owner lives it gets OwnerStop{0,
// false}: epoch 0, no stop made, and the lease untouched. The epoch 42 in its token does not cause
// a refusal. After the owner exits, operation 2 stops the core: OwnerStop{1, true}, reason
// Requested.
TEST(StopOwnerOp, ASecondProcessOfTheOwnersUserStopsNothingWhileTheOwnerLives) {
  Harness h;
  auto owner = client(10, 1);
  applied(h, owner);
  auto sibling = client(11, 1);

  // Without owner_op it is not the owner.
  expect_error(stop(*h.runtime, *sibling, h.stop_token()), ErrorCode::NotLeaseOwner);

  // With owner_op it passes the user check and succeeds without a stop; the epoch it is given
  // has had its core end recorded already, so its connection answers with the status at once.
  auto result = stop_owner_op(*h.runtime, sibling, StopToken{kInstance, 42}, 1);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (OwnerStop{0, false}));
  EXPECT_EQ(h.runtime->intent_epoch(), 0u);
  EXPECT_TRUE(h.runtime->lock_state()->lease->live());
  EXPECT_GE(h.runtime->subscribe_core_exit().borrow().stopped_epoch, result->intent_epoch);
  h.run();
  EXPECT_TRUE(h.watcher.calls.empty());

  // Once the owner has exited, the same request stops the core.
  owner->exit();
  auto after_exit = stop_owner_op(*h.runtime, sibling, StopToken{kInstance, 42}, 2);
  ASSERT_TRUE(after_exit);
  EXPECT_EQ(*after_exit, (OwnerStop{1, true}));
  EXPECT_EQ(h.status().stop_reason, StopReason::Requested);
}

// The instance is checked before the caller's liveness, and a dead caller is refused before the
// user check. A live caller of user 2 against an owner of user 1 is NotLeaseOwner.
TEST(StopOwnerOp, ChecksInOrder) {
  struct Case {
    const char* name;
    StopToken expected;
    bool caller_alive;
    std::uint8_t caller_user;
    ErrorCode result;
  };
  const Case cases[] = {
      {"instance", {std::string(64, 'b'), 0}, false, 2, ErrorCode::InstanceConflict},
      {"dead caller", {kInstance, 0}, false, 2, ErrorCode::ClientIdentityRejected},
      {"other user", {kInstance, 0}, true, 2, ErrorCode::NotLeaseOwner},
  };
  for (const auto& c : cases) {
    Harness h;
    applied(h, client(10, 1));
    auto caller = client(20, c.caller_user);
    if (!c.caller_alive) caller->exit();
    auto result = stop_owner_op(*h.runtime, caller, c.expected, 1);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.result) << c.name;
  }
}

// Each client's operations are tracked on their own. After the first client reached 6, the second
// client's 5 is still accepted.
TEST(StopOwnerOp, OwnerOperationsMustGrowPerClientAndAreIndependentAcrossClients) {
  Harness h;
  auto first = client(10);
  auto second = client(11);
  struct Step {
    std::shared_ptr<FakeClient> caller;
    std::uint64_t owner_op;
    std::optional<ErrorCode> result;
  };
  const Step steps[] = {
      {first, 5, std::nullopt},
      {first, 5, ErrorCode::StaleOperation},
      {first, 4, ErrorCode::StaleOperation},
      {first, 6, std::nullopt},
      {second, 5, std::nullopt},
  };
  for (const auto& step : steps) {
    auto result = stop_owner_op(*h.runtime, step.caller, h.stop_token(), step.owner_op);
    if (step.result) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *step.result);
    } else {
      EXPECT_TRUE(result);
    }
  }
  // The first call stopped the core; the later ones found it stopping.
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
}

// The table holds 16 live clients, and a 17th new one is refused Busy. Once pid 103 exits, the
// newcomer replaces it at the end, so the size stays 16.
TEST(StopOwnerOp, AFullTableOfLiveClientsRefusesANewOneUntilOneExits) {
  Harness h;
  std::vector<std::shared_ptr<FakeClient>> known;
  for (std::uint32_t pid = 100; pid < 116; ++pid) {
    known.push_back(client(pid));
    ASSERT_TRUE(stop_owner_op(*h.runtime, known.back(), h.stop_token(), 1));
  }
  auto newcomer = client(200);
  expect_error(stop_owner_op(*h.runtime, newcomer, h.stop_token(), 1), ErrorCode::Busy);
  known[3]->exit();
  EXPECT_TRUE(stop_owner_op(*h.runtime, newcomer, h.stop_token(), 1));
  const auto& entries = h.runtime->lock_state()->clients.entries();
  ASSERT_EQ(entries.size(), 16u);
  EXPECT_TRUE(entries.back().client->same_client(*newcomer));
}

// Recording a known client does not prune, so 2 exited entries stay and the size is 16. Adding pid
// 99 prunes both and appends it: 16 - 2 + 1 = 15. The survivors keep their order, so clients[1]
// comes first and clients[2], with operation 2, second.
TEST(ClientTableRecord, PrunesExitedClientsOnlyWhenAddingAndKeepsTheOrder) {
  ClientTable table;
  std::vector<std::shared_ptr<FakeClient>> clients;
  for (std::uint32_t pid = 1; pid <= 16; ++pid) {
    clients.push_back(client(pid));
    ASSERT_TRUE(table.record_owner_op(clients.back(), 1));
  }
  clients[0]->exit();
  clients[5]->exit();
  // A known client is served without pruning.
  ASSERT_TRUE(table.record_owner_op(clients[2], 2));
  EXPECT_EQ(table.entries().size(), 16u);
  ASSERT_TRUE(table.record_owner_op(client(99), 1));
  ASSERT_EQ(table.entries().size(), 15u);
  EXPECT_TRUE(table.entries()[0].client->same_client(*clients[1]));
  EXPECT_EQ(table.entries()[1].last_owner_op, 2u);
}

// The lease ends when either clock reaches its deadline (the other one standing still), not a
// millisecond before: for the enforcement and for a renewal alike.
TEST(LeaseDeadline, EndsOnEitherClockAtItsDeadlineAndNotBefore) {
  struct Case {
    const char* name;
    std::chrono::milliseconds monotonic;
    std::chrono::milliseconds system;
    bool ended;
  };
  constexpr std::chrono::milliseconds kLeaseTtl(kTtl);
  const Case cases[] = {
      {"monotonic clock 1 ms short", kLeaseTtl - 1ms, 0ms, false},
      {"monotonic clock at the deadline", kLeaseTtl, 0ms, true},
      {"system clock 1 ms short", 0ms, kLeaseTtl - 1ms, false},
      {"system clock at the deadline", 0ms, kLeaseTtl, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at_the_time = [&c](Harness& h) {
      h.clock->advance(c.monotonic);
      // Advancing the monotonic clock moves the system time with it, so the shift leaves the
      // system clock at +system. For the row 9999 ms and 0 ms: advance 9999, then shift by -9999.
      h.clock->shift_system_time(c.system - c.monotonic);
    };
    Harness enforced;
    applied(enforced, client(10));
    at_the_time(enforced);
    {
      auto state = enforced.runtime->lock_state();
      // Called directly under the state lock with both clocks. A stopped epoch is present only
      // when the lease has ended.
      const auto enforcement = enforce_lease(*enforced.runtime, state, enforced.clock->now(),
                                             enforced.clock->system_time());
      EXPECT_EQ(enforcement.stopped_epoch().has_value(), c.ended);
    }
    Harness renewed;
    auto owner = client(10);
    applied(renewed, owner);
    at_the_time(renewed);
    auto renewal = renew_lease(*renewed.runtime, *owner, renewed.stop_token());
    EXPECT_EQ(!renewal && renewal.error() == ErrorCode::LeaseExpired, c.ended);
  }
}

// Without a lease anyone is admitted; with one, only the owner. At exactly the deadline the
// owner's own request ends the lease (epoch 1). After the watcher has run, other clients are still
// refused with LeaseExpired.
TEST(AdmitControllerRequest, FollowsTheLease) {
  Harness h;
  auto owner = client(10);
  EXPECT_TRUE(admit_controller_request(h.runtime, *owner));  // no lease at all
  applied(h, owner);
  EXPECT_TRUE(admit_controller_request(h.runtime, *owner));
  expect_error(admit_controller_request(h.runtime, *client(11)), ErrorCode::NotLeaseOwner);
  h.clock->advance(std::chrono::milliseconds(kTtl));
  // The owner's own request enforces the ended lease.
  expect_error(admit_controller_request(h.runtime, *owner), ErrorCode::LeaseExpired);
  EXPECT_EQ(h.runtime->intent_epoch(), 1u);
  h.run();
  EXPECT_EQ(h.watcher.calls, std::vector<std::uint64_t>{1});
  expect_error(admit_controller_request(h.runtime, *client(11)), ErrorCode::LeaseExpired);
}

}  // namespace
}  // namespace runtime_test
