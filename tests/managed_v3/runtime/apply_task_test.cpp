// The apply task against fake generations, processes and readiness: every row of its outcome
// table, with the lifecycle records each path leaves and where the cores and folders end up.

#include <gtest/gtest.h>

#include "tests/managed_v3/runtime/core_fakes.h"

namespace runtime_test {
namespace {

using namespace std::chrono_literals;

// Readiness that never succeeds.
bool never_ready(FakeProcess&, const managed_v3::controller::CoreHandle&) {
  return false;
}

// Applies the first specification successfully, for paths that need a previous one.
void apply_first(CoreHarness& h) {
  auto first = h.apply(first_spec());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->outcome, ApplyOutcome::Ready);
}

void expect_ended_cleanly(CoreHarness& h) {
  EXPECT_TRUE(h.ticket->is_finished());
  EXPECT_TRUE(h.runtime->apply_slot().try_acquire()) << "the apply permit was not returned";
}

TEST(ApplyTask, LaunchAndCommitEndReadyAndStartTheSupervisor) {
  CoreHarness h;
  const auto started_at = h.clock->now();
  auto result = h.apply(first_spec());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ApplyOutcome::Ready);
  EXPECT_EQ(result->error, std::nullopt);
  EXPECT_EQ(result->status.lifecycle, Lifecycle::Ready);
  EXPECT_EQ(result->status.selected_node, "a2");
  EXPECT_EQ(result->status.smart_split, true);
  EXPECT_EQ(result->status.token.generation, 1u);
  EXPECT_EQ(h.records(), (Records{rec(Lifecycle::Preparing), rec(Lifecycle::Committing),
                                  rec(Lifecycle::Ready)}));
  EXPECT_TRUE(h.slot_has_core());
  EXPECT_EQ(h.committed(), first_spec());
  EXPECT_TRUE(h.supervisor_registered());
  EXPECT_EQ(h.platform->prepared_numbers, std::vector<std::uint64_t>{1});
  EXPECT_EQ(h.blocking_runs, 1) << "the preparation must run on the blocking pool";
  EXPECT_EQ(h.platform->folders->live, std::vector<std::uint64_t>{1});
  // A first attempt that succeeds ends the launch without any sleep.
  EXPECT_EQ(h.clock->now(), started_at);
  EXPECT_EQ(h.platform->spawn_job_flags, std::vector<bool>{false});
  expect_ended_cleanly(h);
}

TEST(ApplyTask, TokenGateRefusesWithABareCodeAndRecordsNothing) {
  struct Case {
    const char* name;
    // Changes the runtime or the expected token between admission and the task.
    std::function<void(CoreHarness&, managed_v3::StateToken&)> change;
    ErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"older generation",
       [](CoreHarness& h, managed_v3::StateToken&) {
         RuntimeTestAccess::set_counters(*h.runtime, 0, 5);
       },
       ErrorCode::GenerationConflict},
      {"intent moved on",
       [](CoreHarness& h, managed_v3::StateToken&) {
         RuntimeTestAccess::set_counters(*h.runtime, 4, 5);
       },
       ErrorCode::IntentConflict},
      {"other instance",
       [](CoreHarness&, managed_v3::StateToken& token) { token.service_instance[0] = 'b'; },
       ErrorCode::InstanceConflict},
      {"ticket cancelled", [](CoreHarness&, managed_v3::StateToken&) {},
       ErrorCode::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness h;
    managed_v3::StateToken token = h.token();
    c.change(h, token);
    auto run = h.start_apply_expecting(first_spec(), token);
    if (c.expected == ErrorCode::DeadlineExceeded) h.ticket->cancel();
    h.run();
    ASSERT_TRUE(run.has_value());
    ASSERT_FALSE(run.value());
    EXPECT_EQ(run.value().error(), c.expected);
    EXPECT_TRUE(h.sink->records.empty());
    EXPECT_TRUE(h.platform->prepared_numbers.empty());
    expect_ended_cleanly(h);
  }
}

TEST(ApplyTask, ValidationFailurePreservesEverythingWithoutARecord) {
  CoreHarness h;
  auto spec = first_spec();
  spec.schema = 1;
  auto result = h.apply(spec);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ApplyOutcome::PreservedPrevious);
  EXPECT_EQ(result->error, ErrorCode::UnsupportedSchema);
  EXPECT_EQ(result->status.lifecycle, Lifecycle::Stopped);
  EXPECT_TRUE(h.sink->records.empty());
  expect_ended_cleanly(h);
}

TEST(ApplyTask, PreparationFailureWithNothingRunningReadsStopped) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    ErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"store refuses",
       [](FakePlatform& p) { p.preparations.push_back(ErrorCode::ResourceMismatch); },
       ErrorCode::ResourceMismatch},
      {"preparation ends abnormally", [](FakePlatform& p) { p.throw_at = 0; }, ErrorCode::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness h;
    c.arrange(*h.platform);
    auto result = h.apply(first_spec());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ApplyOutcome::PreservedPrevious);
    EXPECT_EQ(result->error, c.expected);
    EXPECT_EQ(result->status.lifecycle, Lifecycle::Stopped);
    EXPECT_EQ(result->status.error, c.expected);
    EXPECT_EQ(h.records(),
              (Records{rec(Lifecycle::Preparing), rec(Lifecycle::Stopped, c.expected)}));
    EXPECT_TRUE(h.platform->processes.empty());
    expect_ended_cleanly(h);
  }
}

TEST(ApplyTask, PreparationFailureWhileACommittedCoreRunsKeepsItReady) {
  CoreHarness h;
  apply_first(h);
  const auto old_core = h.platform->last();
  const std::size_t from = h.sink->records.size();
  h.platform->preparations.push_back(ErrorCode::ResourceMismatch);
  auto result = h.apply(second_spec());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ApplyOutcome::PreservedPrevious);
  EXPECT_EQ(result->error, ErrorCode::ResourceMismatch);
  EXPECT_EQ(result->status.lifecycle, Lifecycle::Ready);
  EXPECT_EQ(result->status.selected_node, "a2");
  EXPECT_EQ(result->status.error, ErrorCode::ResourceMismatch);
  EXPECT_EQ(h.records(from), (Records{rec(Lifecycle::Preparing),
                                      rec(Lifecycle::Ready, ErrorCode::ResourceMismatch)}));
  EXPECT_TRUE(old_core->running);
  EXPECT_EQ(h.committed(), first_spec());
  EXPECT_TRUE(h.supervisor_registered());
}

TEST(ApplyTask, GenerationCounterAtItsLimitFailsThePreparationWithInternal) {
  CoreHarness h;
  RuntimeTestAccess::set_counters(*h.runtime, 0, kCounterMax);
  auto run = h.start_apply_expecting(first_spec(), h.token());
  h.run();
  ASSERT_TRUE(run.has_value() && run.value());
  EXPECT_EQ(run.value()->outcome, ApplyOutcome::PreservedPrevious);
  EXPECT_EQ(run.value()->error, ErrorCode::Internal);
  EXPECT_TRUE(h.platform->prepared_numbers.empty());
  expect_ended_cleanly(h);
}

TEST(ApplyTask, TicketCancelledDuringPreparationReleasesTheGeneration) {
  CoreHarness h;
  h.hold_blocking = true;
  auto run = h.start_apply(first_spec());
  h.run();
  ASSERT_FALSE(run.ended());
  h.ticket->cancel();
  h.release_blocking();
  h.run();
  ASSERT_TRUE(run.has_value() && run.value());
  EXPECT_EQ(run.value()->outcome, ApplyOutcome::PreservedPrevious);
  EXPECT_EQ(run.value()->error, ErrorCode::DeadlineExceeded);
  EXPECT_EQ(h.records(), (Records{rec(Lifecycle::Preparing),
                                  rec(Lifecycle::Stopped, ErrorCode::DeadlineExceeded)}));
  EXPECT_TRUE(h.platform->folders->live.empty());
  EXPECT_EQ(h.platform->folders->released, std::vector<std::uint64_t>{1});
  expect_ended_cleanly(h);
}

TEST(ApplyTask, StopDuringPreparationEndsCancelledWithTheFolderDeleted) {
  CoreHarness h;
  h.hold_blocking = true;
  auto run = h.start_apply(first_spec());
  h.run();
  h.stop();
  h.release_blocking();
  h.run();
  ASSERT_TRUE(run.has_value());
  ASSERT_FALSE(run.value());
  EXPECT_EQ(run.value().error(), ErrorCode::Cancelled);
  EXPECT_TRUE(h.platform->folders->live.empty());
  EXPECT_TRUE(h.platform->processes.empty());
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
  expect_ended_cleanly(h);
}

TEST(ApplyTask, FirstLaunchFailuresEndStoppedWithTheSlotEmpty) {
  struct Case {
    const char* name;
    std::function<void(CoreHarness&)> arrange;
    ErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"core cannot be started",
       [](CoreHarness& h) { h.platform->spawns.push_back(SpawnOutcome::fails); },
       ErrorCode::CoreFailed},
      {"job assignment fails",
       [](CoreHarness& h) { h.platform->spawns.push_back(SpawnOutcome::job_fails); },
       ErrorCode::CoreFailed},
      {"core exits 3 s after its start",
       [](CoreHarness& h) {
         const auto exit_at = h.clock->now() + 3s;
         h.platform->ready = [&h, exit_at](FakeProcess& p, const auto&) {
           if (h.clock->now() >= exit_at) p.exit(2);
           return false;
         };
       },
       ErrorCode::CoreFailed},
      {"core never becomes ready", [](CoreHarness& h) { h.platform->ready = never_ready; },
       ErrorCode::ControllerFailed},
      {"process reference refused",
       [](CoreHarness& h) {
         h.platform->on_spawn = [](FakeProcess& p) { p.fail_duplicate = true; };
       },
       ErrorCode::IdentityRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness h;
    c.arrange(h);
    auto result = h.apply(first_spec());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ApplyOutcome::Stopped);
    EXPECT_EQ(result->error, c.expected);
    EXPECT_EQ(result->status.lifecycle, Lifecycle::Failed);
    EXPECT_EQ(result->status.selected_node, std::nullopt);
    EXPECT_EQ(h.records(), (Records{rec(Lifecycle::Preparing), rec(Lifecycle::Committing),
                                    rec(Lifecycle::Failed, c.expected)}));
    EXPECT_FALSE(h.slot_has_core());
    EXPECT_EQ(h.committed(), std::nullopt);
    EXPECT_TRUE(h.platform->folders->live.empty());
    EXPECT_FALSE(h.supervisor_registered());
    for (const auto& process : h.platform->processes) {
      EXPECT_FALSE(process->running);
      EXPECT_FALSE(process->dropped_while_running) << "a core must be reaped, not dropped";
    }
    expect_ended_cleanly(h);
  }
}

TEST(ApplyTask, ACoreThatNeverBecomesReadyIsReapedOnlyAfterTheDeadline) {
  // Spelled out, so that a changed constant fails the test.
  constexpr std::chrono::seconds kDeadline = 8s;
  struct Case {
    const char* name;
    // How long the first attempt takes; the later ones take no time.
    std::chrono::milliseconds first_attempt;
    // When the attempt that ends the launch fails.
    std::chrono::milliseconds ends_at;
  };
  const Case cases[] = {
      // One attempt at once, then one every 100 ms up to and including the deadline.
      {"an attempt fails at the deadline", 0ms, kDeadline},
      // Attempts fail at 99 ms, 199 ms, ..., 7999 ms: the last of them is followed by one more.
      {"an attempt fails 1 ms before the deadline", 99ms, kDeadline + 99ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness h;
    h.platform->ready = never_ready;
    h.platform->during_attempt = [&h, &c, first = true]() mutable {
      if (std::exchange(first, false)) h.clock->advance(c.first_attempt);
    };
    const auto started_at = h.clock->now();
    auto run = h.start_apply(first_spec());
    h.advance_to(started_at + c.ends_at - 1ms);
    EXPECT_FALSE(run.ended()) << "ended before " << c.ends_at.count() << " ms";
    EXPECT_TRUE(h.platform->last()->running);
    EXPECT_EQ(h.platform->attempts, 80);
    h.advance_to(started_at + c.ends_at);
    ASSERT_TRUE(run.ended()) << "still running at " << c.ends_at.count() << " ms";
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(run.value());
    EXPECT_EQ(run.value()->error, ErrorCode::ControllerFailed);
    EXPECT_EQ(h.platform->attempts, 81);
    EXPECT_EQ(h.platform->last()->child_terminations, std::vector<std::uint32_t>{1});
  }
}

TEST(ApplyTask, FailedLaunchRestoresThePreviousSpecificationInAFreshGeneration) {
  struct Case {
    const char* name;
    // The generation counter while the first core runs.
    std::uint64_t generation;
  };
  const Case cases[] = {
      {"after the first generation", 1},
      // The failed launch takes the last generation but one, the restore the last one.
      {"with two generations left", kCounterMax - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness h;
    apply_first(h);
    RuntimeTestAccess::set_counters(*h.runtime, h.runtime->intent_epoch(), c.generation);
    const auto old_core = h.platform->last();
    const std::size_t from = h.sink->records.size();
    h.platform->ready = [&h](FakeProcess& p, const auto&) {
      // Only the new specification's core fails to become ready.
      return p.id != h.platform->processes.at(1)->id;
    };
    auto result = h.apply(second_spec());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ApplyOutcome::RestoredPrevious);
    EXPECT_EQ(result->error, ErrorCode::ControllerFailed);
    EXPECT_EQ(result->status.lifecycle, Lifecycle::Ready);
    EXPECT_EQ(result->status.selected_node, "a2");
    EXPECT_EQ(result->status.error, ErrorCode::ControllerFailed);
    EXPECT_EQ(h.records(from), (Records{rec(Lifecycle::Preparing), rec(Lifecycle::Committing),
                                        rec(Lifecycle::Restoring, ErrorCode::ControllerFailed),
                                        rec(Lifecycle::Ready, ErrorCode::ControllerFailed)}));
    // The old core was ended with exit code 1; the restore runs from the second generation
    // after the first core's.
    EXPECT_EQ(old_core->child_terminations, std::vector<std::uint32_t>{1});
    EXPECT_EQ(h.platform->processes.size(), 3u);
    EXPECT_TRUE(h.platform->last()->running);
    EXPECT_EQ(h.platform->folders->live, std::vector<std::uint64_t>{c.generation + 2});
    EXPECT_EQ(h.platform->folders->released, (std::vector<std::uint64_t>{1, c.generation + 1}));
    EXPECT_EQ(h.runtime->generation(), c.generation + 2);
    EXPECT_EQ(h.committed(), first_spec());
    EXPECT_TRUE(h.supervisor_registered());
    expect_ended_cleanly(h);
  }
}

TEST(ApplyTask, FailedRestoreEndsStoppedWithTheFirstLaunchError) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
  };
  const std::vector<Case> cases = {
      {"restore preparation fails",
       [](FakePlatform& p) {
         p.preparations = {std::nullopt, ErrorCode::UnsafeStorage};
       }},
      {"restored core cannot be started",
       [](FakePlatform& p) {
         p.spawns = {SpawnOutcome::ok, SpawnOutcome::fails};
       }},
      {"restored core cannot be given its job",
       [](FakePlatform& p) {
         p.spawns = {SpawnOutcome::ok, SpawnOutcome::job_fails};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness h;
    apply_first(h);
    const std::size_t from = h.sink->records.size();
    h.platform->ready = never_ready;
    c.arrange(*h.platform);
    auto result = h.apply(second_spec());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, ApplyOutcome::Stopped);
    EXPECT_EQ(result->error, ErrorCode::ControllerFailed);
    EXPECT_EQ(result->status.lifecycle, Lifecycle::Failed);
    EXPECT_EQ(h.records(from), (Records{rec(Lifecycle::Preparing), rec(Lifecycle::Committing),
                                        rec(Lifecycle::Restoring, ErrorCode::ControllerFailed),
                                        rec(Lifecycle::Failed, ErrorCode::ControllerFailed)}));
    EXPECT_FALSE(h.slot_has_core());
    EXPECT_EQ(h.committed(), std::nullopt);
    EXPECT_TRUE(h.platform->folders->live.empty());
    EXPECT_FALSE(h.supervisor_registered());
    for (const auto& process : h.platform->processes) {
      EXPECT_FALSE(process->running);
      EXPECT_FALSE(process->dropped_while_running) << "a core must be reaped, not dropped";
    }
    expect_ended_cleanly(h);
  }
}

TEST(ApplyTask, ARestoreThatCannotBeMadeGivesInternal) {
  struct Case {
    const char* name;
    std::function<void(CoreHarness&)> arrange;
    ErrorCode launch_error;
  };
  const std::vector<Case> cases = {
      {"preparation ends abnormally",
       [](CoreHarness& h) {
         h.platform->spawns = {SpawnOutcome::fails};
         // Preparations: the first apply's, this apply's, then the restore's.
         h.platform->throw_at = 2;
       },
       ErrorCode::CoreFailed},
      {"generation counter exhausted by the failed launch",
       [](CoreHarness& h) {
         // The new core is gone before it can be published, which still takes the last
         // generation.
         h.platform->on_spawn = [](FakeProcess& p) { p.exit(3); };
         RuntimeTestAccess::set_counters(*h.runtime, h.runtime->intent_epoch(), kCounterMax - 1);
       },
       ErrorCode::IdentityRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness h;
    apply_first(h);
    const std::size_t from = h.sink->records.size();
    c.arrange(h);
    auto result = h.apply(second_spec());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ErrorCode::Internal);
    EXPECT_EQ(h.records(from), (Records{rec(Lifecycle::Preparing), rec(Lifecycle::Committing),
                                        rec(Lifecycle::Restoring, c.launch_error),
                                        rec(Lifecycle::Failed, ErrorCode::Internal)}));
    EXPECT_FALSE(h.slot_has_core());
    expect_ended_cleanly(h);
  }
}

TEST(ApplyTask, AnOldCoreThatCannotBeStoppedEndsWithItsCode) {
  CoreHarness h;
  apply_first(h);
  const auto old_core = h.platform->last();
  old_core->fail_terminate = true;
  const std::size_t from = h.sink->records.size();
  auto run = h.start_apply(second_spec());
  ASSERT_TRUE(h.drive([&] { return run.ended(); }));
  ASSERT_TRUE(run.has_value());
  ASSERT_FALSE(run.value());
  EXPECT_EQ(run.value().error(), ErrorCode::CoreFailed);
  EXPECT_EQ(h.records(from), (Records{rec(Lifecycle::Preparing), rec(Lifecycle::Committing),
                                      rec(Lifecycle::Failed, ErrorCode::CoreFailed)}));
  // The core that was not reaped stays in the slot; the new generation was never launched.
  EXPECT_TRUE(h.slot_has_core());
  EXPECT_TRUE(old_core->running);
  EXPECT_EQ(h.platform->processes.size(), 1u);
  EXPECT_EQ(h.platform->folders->live, std::vector<std::uint64_t>{1});
  expect_ended_cleanly(h);
}

TEST(ApplyTask, StopWhileTheNewCoreIsConfirmedEndsCancelled) {
  CoreHarness h;
  apply_first(h);
  h.platform->during_attempt = [&h] {
    h.platform->during_attempt = nullptr;
    h.stop();
  };
  auto run = h.start_apply(second_spec());
  ASSERT_TRUE(h.drive([&] { return run.ended() && h.watchers.back().ended(); }));
  ASSERT_TRUE(run.has_value());
  ASSERT_FALSE(run.value());
  EXPECT_EQ(run.value().error(), ErrorCode::Cancelled);
  // The status is what the stop recorded; the watcher reaped the new core.
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
  EXPECT_EQ(h.status().error, std::nullopt);
  EXPECT_FALSE(h.slot_has_core());
  EXPECT_TRUE(h.platform->folders->live.empty());
  EXPECT_EQ(h.runtime->subscribe_core_exit().borrow().stopped_epoch, 1u);
  expect_ended_cleanly(h);
}

TEST(ApplyTask, AGivenUpTicketDuringReadinessRestoresThePrevious) {
  CoreHarness h;
  apply_first(h);
  h.platform->ready = never_ready;
  // The cores that were still asked after the cancel.
  std::vector<std::uint32_t> asked;
  h.platform->during_attempt = [&h, &asked] {
    h.platform->during_attempt = nullptr;
    h.platform->ready = [&asked](FakeProcess& p, const auto&) {
      asked.push_back(p.id);
      return true;
    };
    h.ticket->cancel();
  };
  auto run = h.start_apply(second_spec());
  ASSERT_TRUE(h.drive([&] { return run.ended(); }));
  ASSERT_TRUE(run.has_value() && run.value());
  EXPECT_EQ(run.value()->outcome, ApplyOutcome::RestoredPrevious);
  EXPECT_EQ(run.value()->error, ErrorCode::DeadlineExceeded);
  EXPECT_EQ(h.committed(), first_spec());
  // The cancel gave the new core's generation up at once: the request in flight to it was cut
  // off, and only the restored core was asked.
  ASSERT_EQ(h.platform->processes.size(), 3u);
  EXPECT_FALSE(h.platform->processes[1]->running);
  EXPECT_EQ(asked, std::vector<std::uint32_t>{h.platform->processes[2]->id});
}

// A ticket given up while the old core is being stopped: the new generation is never started,
// and the previous specification comes back in a fresh one.
TEST(ApplyTask, ATicketGivenUpWhileTheOldCoreEndsNeverStartsTheNewCore) {
  CoreHarness h;
  apply_first(h);
  const auto old_core = h.platform->last();
  // The old core takes its time to end once told to.
  old_core->ignore_terminate = true;
  auto run = h.start_apply(second_spec());
  ASSERT_TRUE(h.drive([&] { return !old_core->child_terminations.empty(); }, 2s));
  h.run();
  // Nothing new starts while the old core still runs.
  EXPECT_FALSE(run.ended());
  EXPECT_EQ(h.platform->processes.size(), 1u);
  h.ticket->cancel();
  old_core->exit(1);
  ASSERT_TRUE(h.drive([&] { return run.ended(); }));
  ASSERT_TRUE(run.has_value() && run.value());
  EXPECT_EQ(run.value()->outcome, ApplyOutcome::RestoredPrevious);
  EXPECT_EQ(run.value()->error, ErrorCode::DeadlineExceeded);
  EXPECT_EQ(run.value()->status.token.generation, 2u);
  EXPECT_FALSE(old_core->dropped_while_running) << "the old core must be reaped, not dropped";
  // After the old core only the restored one was started.
  EXPECT_EQ(h.platform->processes.size(), 2u);
  EXPECT_EQ(h.committed(), first_spec());
  // The new generation's folder went unused; the restored core runs from a fresh one.
  EXPECT_EQ(h.platform->folders->released, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(h.platform->folders->live, std::vector<std::uint64_t>{2});
  expect_ended_cleanly(h);
}

TEST(ApplyTask, TicketCancelledWhileTheOldSupervisorStepsAsidePreservesTheRunningCore) {
  CoreHarness h;
  apply_first(h);
  const std::size_t from = h.sink->records.size();
  auto run = h.start_apply(second_spec());
  h.run();
  // The task waits for the supervisor's next check.
  ASSERT_FALSE(run.ended());
  h.ticket->cancel();
  ASSERT_TRUE(h.drive([&] { return run.ended(); }));
  ASSERT_TRUE(run.has_value() && run.value());
  EXPECT_EQ(run.value()->outcome, ApplyOutcome::PreservedPrevious);
  EXPECT_EQ(run.value()->error, ErrorCode::DeadlineExceeded);
  EXPECT_EQ(run.value()->status.lifecycle, Lifecycle::Ready);
  EXPECT_EQ(h.records(from), (Records{rec(Lifecycle::Preparing),
                                      rec(Lifecycle::Ready, ErrorCode::DeadlineExceeded)}));
  EXPECT_TRUE(h.platform->processes.front()->running);
  EXPECT_EQ(h.platform->folders->live, std::vector<std::uint64_t>{1});
  // A fresh supervisor watches the old core again.
  EXPECT_TRUE(h.supervisor_registered());
  h.platform->processes.front()->exit(9);
  ASSERT_TRUE(h.drive([&] { return h.platform->processes.size() == 2; }, 2s));
}

// A relaunch by the old supervisor that completes while the apply prepares raises the generation
// before the apply checks the token again: the apply ends with the bare conflict and the relaunched
// core runs on under the same supervisor.
TEST(ApplyTask, ARelaunchDuringThePreparationMakesTheTokenCheckRefuseWithABareCode) {
  CoreHarness h;
  apply_first(h);
  const std::size_t from = h.sink->records.size();
  h.hold_blocking = true;
  auto run = h.start_apply(second_spec());
  h.run();
  ASSERT_EQ(h.blocking_runs, 2);
  // The apply's preparation is held; the supervisor's relaunch is not.
  h.hold_blocking = false;
  const auto supervisor_flag = (*h.runtime->lock_supervisor())->stop;
  h.platform->processes.front()->exit(9);
  ASSERT_TRUE(h.drive(
      [&] { return h.status().lifecycle == Lifecycle::Ready && h.runtime->generation() == 2; },
      2s));
  h.release_blocking();
  ASSERT_TRUE(h.drive([&] { return run.ended(); }, 2s));
  ASSERT_TRUE(run.has_value());
  ASSERT_FALSE(run.value());
  EXPECT_EQ(run.value().error(), ErrorCode::GenerationConflict);
  EXPECT_EQ(h.records(from),
            (Records{rec(Lifecycle::Preparing), rec(Lifecycle::Restoring, ErrorCode::CoreFailed),
                     rec(Lifecycle::Ready)}));
  ASSERT_EQ(h.platform->processes.size(), 2u);
  EXPECT_TRUE(h.platform->processes.back()->running);
  // Both prepared the generation after 1: the old core's folder and the apply's own went away.
  EXPECT_EQ(h.platform->folders->released, (std::vector<std::uint64_t>{1, 2}));
  ASSERT_TRUE(h.supervisor_registered());
  EXPECT_EQ((*h.runtime->lock_supervisor())->stop, supervisor_flag);
  expect_ended_cleanly(h);
}

// A relaunch by the old supervisor that lands after the apply checked the token (step 9) raises
// the generation before the apply holds the slot: the second check refuses, and the relaunched
// core runs on under a fresh supervisor.
TEST(ApplyTask, ARelaunchWhileTheSupervisorStepsAsideMakesTheSecondTokenCheckRefuse) {
  CoreHarness h;
  apply_first(h);
  const std::size_t from = h.sink->records.size();
  h.hold_blocking = true;
  auto run = h.start_apply(second_spec());
  h.run();
  // The apply's preparation is held; the old core ends and its supervisor's relaunch prepares too.
  h.platform->processes.front()->exit(9);
  ASSERT_TRUE(h.drive([&] { return h.blocking_runs == 3; }, 1s));
  h.hold_blocking = false;
  h.release_blocking();
  ASSERT_TRUE(h.drive([&] { return run.ended(); }, 2s));
  ASSERT_TRUE(run.has_value() && run.value());
  EXPECT_EQ(run.value()->outcome, ApplyOutcome::PreservedPrevious);
  EXPECT_EQ(run.value()->error, ErrorCode::GenerationConflict);
  EXPECT_EQ(run.value()->status.lifecycle, Lifecycle::Ready);
  EXPECT_EQ(run.value()->status.token.generation, 2u);
  EXPECT_EQ(h.records(from),
            (Records{rec(Lifecycle::Preparing), rec(Lifecycle::Restoring, ErrorCode::CoreFailed),
                     rec(Lifecycle::Ready), rec(Lifecycle::Ready, ErrorCode::GenerationConflict)}));
  EXPECT_EQ(h.committed(), first_spec());
  ASSERT_EQ(h.platform->processes.size(), 2u);
  EXPECT_TRUE(h.platform->processes.back()->running);
  // Both prepared the generation after 1; the old core's folder and the apply's own went away.
  EXPECT_EQ(h.platform->prepared_numbers, (std::vector<std::uint64_t>{1, 2, 2}));
  EXPECT_EQ(h.platform->folders->released, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(h.supervisor_registered());
  expect_ended_cleanly(h);
}

TEST(ApplyTask, EpochMovingOnDuringTheRestoreEndsStoppedWithTheStatusError) {
  CoreHarness h;
  apply_first(h);
  h.platform->ready = [&h](FakeProcess& p, const auto&) {
    if (p.id == h.platform->processes.at(1)->id) return false;
    // The restore's first attempt: a stop arrives meanwhile.
    if (!h.watchers.empty()) return true;
    h.stop();
    return true;
  };
  auto run = h.start_apply(second_spec());
  ASSERT_TRUE(
      h.drive([&] { return run.ended() && !h.watchers.empty() && h.watchers.back().ended(); }));
  ASSERT_TRUE(run.has_value() && run.value());
  EXPECT_EQ(run.value()->outcome, ApplyOutcome::Stopped);
  // The stop cleared the error; the failure records of the apply were ignored.
  EXPECT_EQ(run.value()->error, std::nullopt);
  EXPECT_EQ(run.value()->status.lifecycle, Lifecycle::Stopping);
  EXPECT_EQ(h.status().lifecycle, Lifecycle::Stopped);
  EXPECT_FALSE(h.slot_has_core());
  EXPECT_TRUE(h.platform->folders->live.empty());
  expect_ended_cleanly(h);
}

TEST(ApplyTask, DroppedBeforeItsEndTheTaskStillFinishesTheTicketAndReturnsThePermit) {
  CoreHarness h;
  h.hold_blocking = true;
  auto run = h.start_apply(first_spec());
  h.run();
  ASSERT_FALSE(run.ended());
  run.abort();
  h.run();
  EXPECT_TRUE(run.ended());
  expect_ended_cleanly(h);
  // The preparation that was under way releases its generation once it completes.
  h.release_blocking();
  h.run();
  EXPECT_TRUE(h.platform->folders->live.empty());
}

TEST(ApplyTask, PerCoreJobsAreAskedForAndClosedWithTheCore) {
  CoreHarness h(true);
  apply_first(h);
  EXPECT_EQ(h.platform->spawn_job_flags, std::vector<bool>{true});
  h.stop();
  ASSERT_TRUE(h.drive([&] { return h.watchers.back().ended(); }));
  EXPECT_TRUE(h.platform->last()->job_closed);
  // What the core started ends with its job before its folder is removed.
  EXPECT_EQ(h.platform->folders->events, (std::vector<std::string>{"job 1000", "folder 1"}));
}

}  // namespace
}  // namespace runtime_test
