// The supervisor, the core-exit watcher and the reap against fake cores: relaunches and their
// limit, stops that overtake a supervisor, and how an apply makes the supervisor step aside.

#include <gtest/gtest.h>

#include "tests/managed_v3/runtime/core_fakes.h"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;

// After this, a core is committed and its supervisor is running, which most tests below rely on.
void apply_first(CoreHarness& h) {
  auto first = h.apply(first_spec());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->outcome, ApplyOutcome::Ready);
}

TEST(Supervision, ACoreEndingOnItsOwnIsRelaunchedThreeTimesThenTheRuntimeFails) {
  CoreHarness h;
  apply_first(h);
  // Only records written after the first apply are compared.
  const std::size_t from = h.sink->records.size();
  // The generation starts at 1 after the first apply. Exit n leaves n + 1 processes, generation n
  // + 1, and one live folder named n + 1. The first exit gives 2 processes, generation 2 and
  // folders {2}.
  for (std::size_t exits = 1; exits <= 3; ++exits) {
    SCOPED_TRACE(exits);
    h.platform->last()->exit(9);
    ASSERT_TRUE(h.drive(
        [&] {
          return h.status().lifecycle == Lifecycle::Ready &&
                 h.platform->processes.size() == exits + 1;
        },
        2s));
    EXPECT_EQ(h.runtime->generation(), exits + 1);
    // The ended core's folder is gone, the relaunch runs from a new one.
    EXPECT_EQ(h.platform->folders->live, std::vector<std::uint64_t>{exits + 1});
  }
  // The fourth unrequested exit goes beyond the three relaunches, so the runtime fails instead of
  // relaunching.
  h.platform->last()->exit(9);
  ASSERT_TRUE(h.drive([&] { return h.status().lifecycle == Lifecycle::Failed; }, 2s));
  // A predicate that is never true just lets 2s pass, to show that nothing more is launched.
  h.drive([] { return false; }, 2s);
  EXPECT_EQ(h.platform->processes.size(), 4u) << "no fourth relaunch";
  EXPECT_EQ(h.records(from),
            (Records{rec(Lifecycle::Restoring, ErrorCode::CoreFailed), rec(Lifecycle::Ready),
                     rec(Lifecycle::Restoring, ErrorCode::CoreFailed), rec(Lifecycle::Ready),
                     rec(Lifecycle::Restoring, ErrorCode::CoreFailed), rec(Lifecycle::Ready),
                     rec(Lifecycle::Failed, ErrorCode::CoreFailed)}));
  // A failed runtime clears its selection and split, empties the slot, drops the committed
  // specification and removes every folder.
  const auto status = h.status();
  EXPECT_EQ(status.error, ErrorCode::CoreFailed);
  EXPECT_EQ(status.selected_node, std::nullopt);
  EXPECT_EQ(status.smart_split, std::nullopt);
  EXPECT_FALSE(h.slot_has_core());
  EXPECT_EQ(h.committed(), std::nullopt);
  EXPECT_TRUE(h.platform->folders->live.empty());
}

TEST(Supervision, TheFirstCheckComesExactlyOnePeriodAfterTheStart) {
  // Spelled out, so that a changed period fails the test.
  constexpr auto kPeriod = 250ms;
  CoreHarness h;
  apply_first(h);
  // The supervisor started with the commit, at this instant.
  const auto started_at = h.clock->now();
  h.platform->last()->exit(9);
  // One millisecond short of a period, the exit must not yet have been noticed.
  h.advance_to(started_at + kPeriod - 1ms);
  EXPECT_EQ(h.platform->processes.size(), 1u) << "checked before one period had passed";
  h.advance_to(started_at + kPeriod);
  EXPECT_EQ(h.platform->processes.size(), 2u) << "not checked one period after the start";
}

TEST(Supervision, RelaunchFailuresLeaveTheRuntimeFailed) {
  struct Case {
    const char* name;
    std::function<void(CoreHarness&)> arrange;
    ErrorCode expected;
  };
  // Preparation problems, whether refused or thrown, map to UnsafeStorage. Start and readiness
  // problems map to CoreFailed. A generation already at kCounterMax maps to Internal.
  const std::vector<Case> cases = {
      {"preparation refused",
       [](CoreHarness& h) { h.platform->preparations.push_back(ErrorCode::ResourceMismatch); },
       ErrorCode::UnsafeStorage},
      {"preparation ends abnormally", [](CoreHarness& h) { h.platform->throw_at = 1; },
       ErrorCode::UnsafeStorage},
      {"relaunched core cannot be started",
       [](CoreHarness& h) { h.platform->spawns.push_back(SpawnOutcome::fails); },
       ErrorCode::CoreFailed},
      {"relaunched core never ready",
       [](CoreHarness& h) { h.platform->ready = [](FakeProcess&, const auto&) { return false; }; },
       ErrorCode::CoreFailed},
      {"generation counter at its maximum",
       [](CoreHarness& h) {
         RuntimeTestAccess::set_counters(*h.runtime, h.runtime->intent_epoch(), kCounterMax);
       },
       ErrorCode::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness h;
    apply_first(h);
    const std::size_t from = h.sink->records.size();
    c.arrange(h);
    h.platform->last()->exit(9);
    ASSERT_TRUE(h.drive([&] { return h.status().lifecycle == Lifecycle::Failed; }, 12s));
    // Each case gives a single Restoring and then Failed, with no Ready in between.
    EXPECT_EQ(h.records(from), (Records{rec(Lifecycle::Restoring, ErrorCode::CoreFailed),
                                        rec(Lifecycle::Failed, c.expected)}));
    EXPECT_FALSE(h.slot_has_core());
    EXPECT_TRUE(h.platform->folders->live.empty());
  }
}

TEST(Supervision, WithOneGenerationLeftTheCoreIsStillRelaunched) {
  CoreHarness h;
  apply_first(h);
  // With one generation left, the relaunch takes kCounterMax. Compare the case above where the
  // counter already at kCounterMax fails with Internal.
  RuntimeTestAccess::set_counters(*h.runtime, h.runtime->intent_epoch(), kCounterMax - 1);
  h.platform->last()->exit(9);
  ASSERT_TRUE(h.drive(
      [&] { return h.status().lifecycle == Lifecycle::Ready && h.platform->processes.size() == 2; },
      2s));
  EXPECT_EQ(h.runtime->generation(), kCounterMax);
}

TEST(Supervision, ACoreWithoutCommittedSpecificationIsReapedWithoutARecord) {
  CoreHarness h;
  apply_first(h);
  {
    // The slot is locked only for this block, so the supervisor can take it after the exit.
    auto slot = h.runtime->core_slot().try_lock();
    ASSERT_TRUE(slot);
    (*slot)->committed.reset();
  }
  const std::size_t from = h.sink->records.size();
  h.platform->last()->exit(9);
  ASSERT_TRUE(h.drive([&] { return !h.slot_has_core(); }, 1s));
  h.drive([] { return false; }, 1s);
  // Without a committed specification, the ended core is reaped, nothing is recorded and nothing
  // is relaunched.
  EXPECT_TRUE(h.records(from).empty());
  EXPECT_EQ(h.platform->processes.size(), 1u);
}

TEST(Supervision, WhileAnotherHolderHasTheSlotTheSupervisorTriesAgainLater) {
  CoreHarness h;
  apply_first(h);
  // The test keeps the slot lock while the core exits, so the supervisor cannot reap or relaunch
  // it.
  auto held = h.runtime->core_slot().try_lock();
  ASSERT_TRUE(held);
  h.platform->last()->exit(9);
  h.drive([] { return false; }, 1s);
  EXPECT_EQ(h.platform->processes.size(), 1u);
  held.reset();
  // Once the lock is released, the relaunch follows within 300ms, a bound just above one 250ms
  // period.
  ASSERT_TRUE(h.drive([&] { return h.platform->processes.size() == 2; }, 300ms));
  ASSERT_TRUE(h.drive([&] { return h.status().lifecycle == Lifecycle::Ready; }, 1s));
}

TEST(Supervision, StopDuringNormalRunningEndsTheCoreWithExitCodeOne) {
  CoreHarness h;
  apply_first(h);
  const auto core = h.platform->last();
  const std::size_t from = h.sink->records.size();
  // Stopping a core that runs normally ends it through its reference with exit code 1, and records
  // only Stopping and Stopped.
  const std::uint64_t epoch = h.stop();
  ASSERT_TRUE(h.drive([&] { return h.watchers.back().ended(); }, 1s));
  ASSERT_TRUE(h.watchers.back().has_value());
  EXPECT_TRUE(h.watchers.back().value());
  EXPECT_EQ(core->exit_code, 1u);
  EXPECT_EQ(core->reference_terminations, std::vector<std::uint32_t>{1});
  EXPECT_EQ(h.records(from), (Records{rec(Lifecycle::Stopping), rec(Lifecycle::Stopped)}));
  EXPECT_EQ(h.runtime->subscribe_core_exit().borrow().stopped_epoch, epoch);
  // After the stop, the supervisor is unregistered and the slot, committed specification and
  // folders are all cleared.
  EXPECT_FALSE(h.supervisor_registered());
  EXPECT_FALSE(h.slot_has_core());
  EXPECT_EQ(h.committed(), std::nullopt);
  EXPECT_TRUE(h.platform->folders->live.empty());
}

TEST(Supervision, AStopThatCannotReapTheCoreRaisesTheFailedEpoch) {
  CoreHarness h;
  apply_first(h);
  // The core neither ends on terminate nor reports its exit, so the stop cannot confirm the core
  // is gone.
  h.platform->last()->ignore_terminate = true;
  h.platform->last()->fail_exit_check = true;
  const std::uint64_t epoch = h.stop();
  ASSERT_TRUE(h.drive([&] { return h.watchers.back().ended(); }, 1s));
  ASSERT_FALSE(h.watchers.back().value());
  EXPECT_EQ(h.watchers.back().value().error(), ErrorCode::CoreFailed);
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Failed);
  EXPECT_EQ(h.status().error, ErrorCode::CoreFailed);
  // The failed epoch, not the stopped one, carries the stop's epoch.
  EXPECT_EQ(h.runtime->subscribe_core_exit().borrow().failed_epoch, epoch);
  EXPECT_TRUE(h.slot_has_core()) << "the core that was not reaped stays in the slot";
}

TEST(Supervision, AWatcherForAnEpochAlreadyStoppedChangesNothing) {
  CoreHarness h;
  // Stopping with no core applied ends at once; the watcher is then started again for the same
  // epoch.
  const std::uint64_t epoch = h.stop();
  ASSERT_TRUE(h.drive([&] { return h.watchers.back().ended(); }, 1s));
  const std::size_t from = h.sink->records.size();
  auto again = h.scheduler.start(watch_core_exit(h.runtime, epoch));
  h.run();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again.value());
  // The repeat run succeeds without writing any record.
  EXPECT_TRUE(h.records(from).empty());
}

TEST(Supervision, AWatcherOfAnOvertakenEpochIsCancelled) {
  CoreHarness h;
  // The second stop advances the epoch past the first one, so a watcher for the first epoch is out
  // of date.
  const std::uint64_t first = h.stop();
  h.stop();
  h.run();
  auto late = h.scheduler.start(watch_core_exit(h.runtime, first));
  h.run();
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(late.value());
  EXPECT_EQ(late.value().error(), ErrorCode::Cancelled);
}

TEST(Supervision, StopDuringARelaunchEndsItAndRecordsStopped) {
  CoreHarness h;
  apply_first(h);
  // Relaunched cores never report ready, so the relaunch keeps cycling until the stop ends it.
  h.platform->ready = [](FakeProcess&, const auto&) { return false; };
  h.platform->last()->exit(9);
  // The supervisor notices the exit and starts the relaunch's readiness cycles.
  ASSERT_TRUE(h.drive([&] { return h.platform->processes.size() == 2; }, 1s));
  const std::size_t from = h.sink->records.size();
  const std::uint64_t epoch = h.stop();
  ASSERT_TRUE(h.drive([&] { return h.watchers.back().ended(); }, 10s));
  EXPECT_TRUE(h.watchers.back().value());
  EXPECT_EQ(h.records(from), (Records{rec(Lifecycle::Stopping), rec(Lifecycle::Stopped)}));
  EXPECT_EQ(h.runtime->subscribe_core_exit().borrow().stopped_epoch, epoch);
  EXPECT_FALSE(h.slot_has_core());
  EXPECT_FALSE(h.platform->last()->running);
  EXPECT_TRUE(h.platform->folders->live.empty());
  h.drive([] { return false; }, 2s);
  // Once the stop has ended the relaunch, no further launch follows.
  EXPECT_EQ(h.platform->processes.size(), 2u) << "no launch after the stop";
}

TEST(Supervision, AnApplyTakesOverFromAnIdleSupervisorWithinOnePeriod) {
  CoreHarness h;
  apply_first(h);
  const auto started_at = h.clock->now();
  // The running supervisor is idle, so it has to hand the slot to the apply.
  auto run = h.start_apply(second_spec());
  ASSERT_TRUE(h.drive([&] { return run.ended(); }, 1s));
  ASSERT_TRUE(run.has_value() && run.value());
  EXPECT_EQ(run.value()->outcome, ApplyOutcome::Ready);
  // The apply finishes within one kSupervisorPeriod of the start.
  EXPECT_LE(h.clock->now() - started_at, kSupervisorPeriod);
  EXPECT_EQ(h.platform->processes.size(), 2u);
  EXPECT_EQ(h.committed(), second_spec());
  // The new supervisor relaunches the new core, not the old one.
  h.platform->last()->exit(9);
  ASSERT_TRUE(h.drive(
      [&] { return h.status().lifecycle == Lifecycle::Ready && h.platform->processes.size() == 3; },
      1s));
  EXPECT_EQ(h.committed(), second_spec());
}

TEST(Supervision, ReapingAnEmptySlotOrAnEndedCoreNeedsNoTermination) {
  CoreHarness h;
  {
    auto slot = h.runtime->core_slot().try_lock();
    ASSERT_TRUE(slot);
    // Reaping an empty slot succeeds without any core.
    auto reaped = h.scheduler.start(wait_core_process(*slot));
    h.run();
    ASSERT_TRUE(reaped.has_value());
    EXPECT_TRUE(reaped.value());
  }
  apply_first(h);
  auto slot = h.runtime->core_slot().try_lock();
  ASSERT_TRUE(slot);
  // The core has already ended with code 5, so reaping finds it ended and terminates nothing.
  h.platform->last()->exit(5);
  auto reaped = h.scheduler.start(wait_core_process(*slot));
  h.run();
  ASSERT_TRUE(reaped.has_value());
  EXPECT_TRUE(reaped.value());
  EXPECT_TRUE(h.platform->last()->child_terminations.empty());
  EXPECT_FALSE((*slot)->running);
  EXPECT_EQ((*slot)->committed, first_spec()) << "the committed specification is left alone";
}

}  // namespace
}  // namespace runtime_test
