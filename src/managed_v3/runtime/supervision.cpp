/*
 * Runs one supervisor per intent epoch that checks the core every kSupervisorPeriod and relaunches
 * a core that ended on its own, and lets a stop retire that supervisor before taking the core.
 * spawn_supervisor registers the task, its stop flag, its epoch and the generation while holding
 * the state lock and then the supervisor lock; await_core_slot takes the matching registration out
 * under the same locks, sets its flag and waits for the task to end. watch_core_exit relies on
 * that, then locks the core slot, ends the core and records stopped or failed, raising the
 * matching core-exit epoch. Each step rechecks the intent epoch, so a newer intent makes older
 * tasks return.
 */
#include "managed_v3/runtime/supervision.h"

#include <optional>
#include <utility>

#include "common/async/task.h"
#include "managed_v3/runtime/core_launch.h"
#include "managed_v3/runtime/launched_core.h"

namespace managed_v3::runtime {

namespace asio = boost::asio;

void spawn_supervisor(const std::shared_ptr<ManagedRuntime>& runtime, std::uint64_t epoch) {
  auto state = runtime->lock_state();
  // A stale epoch spawns nothing, because a newer intent owns the core now.
  if (runtime->intent_epoch() != epoch) return;
  // The registration and the task share the flag; await_core_slot sets it through the
  // registration.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = common::async::Task<void>::spawn(runtime->executor(),
                                               supervise_core(runtime, stop, epoch), "supervisor");
  auto supervisor = runtime->lock_supervisor();
  // A registration still present is replaced: its task is not stopped, only forgotten.
  *supervisor =
      SupervisorRegistration{std::move(stop), std::move(task), epoch, runtime->generation()};
}

common::async::Awaitable<void> supervise_core(std::shared_ptr<ManagedRuntime> runtime,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              std::uint64_t epoch) {
  // The spawner holds the state lock: nothing of this body may run inside its call.
  const auto executor = co_await asio::this_coro::executor;
  // Posting resumes the body on a later turn of the executor, after the spawner has returned and
  // released the state lock.
  co_await asio::post(executor, common::async::use_awaitable);
  ManagedRuntime& rt = *runtime;
  std::int32_t relaunches = 0;
  for (;;) {
    // A sleep that fails ends the supervisor.
    if (!co_await rt.clock().sleep(kSupervisorPeriod)) co_return;
    if (rt.intent_epoch() != epoch || stop->load()) co_return;
    // Never queue behind an apply or a stop: try again next period.
    auto slot = rt.core_slot().try_lock();
    if (!slot) continue;
    // Rechecked once the slot is held, since a stop may have advanced the epoch while the lock was
    // free; a slot that no longer runs leaves nothing to supervise.
    if (rt.intent_epoch() != epoch || stop->load() || !(*slot)->running) co_return;
    const LaunchedCore* core = launched_core(**slot);
    // A running slot with no launched core counts as ended.
    bool ended = true;
    if (core) {
      // A question that fails counts as an exit.
      auto exited = core->child().has_exited();
      ended = !exited || *exited;
    }
    if (!ended) continue;

    // The core ended on its own.
    std::optional<ManagedRuntimeSpec> spec = std::move((*slot)->committed);
    (*slot)->committed.reset();
    // The ended core is waited for through the slot before any relaunch; a failure here leaves the
    // runtime failed.
    if (!co_await wait_core_process(*slot)) {
      record_lifecycle(rt, epoch, Lifecycle::Failed, ErrorCode::CoreFailed, nullptr);
      co_return;
    }
    // With no committed spec there is nothing to relaunch from, so the supervisor ends without
    // recording anything.
    if (!spec) co_return;
    // With kMaxRelaunches at 3, the fourth unexpected exit within one supervisor records Failed
    // instead of relaunching.
    if (relaunches >= kMaxRelaunches) {
      record_lifecycle(rt, epoch, Lifecycle::Failed, ErrorCode::CoreFailed, nullptr);
      co_return;
    }
    ++relaunches;
    // The restore is recorded with CoreFailed as its cause; the epoch is rechecked right after,
    // because a stop may have come in the meantime.
    record_lifecycle(rt, epoch, Lifecycle::Restoring, ErrorCode::CoreFailed, &*spec);
    if (rt.intent_epoch() != epoch) co_return;
    // The next generation number would overflow the counter.
    if (rt.generation() == kCounterMax) {
      record_lifecycle(rt, epoch, Lifecycle::Failed, ErrorCode::Internal, nullptr);
      co_return;
    }

    // Preparation runs as its own task and is joined; a task failure and a platform failure both
    // record UnsafeStorage.
    auto preparation = spawn_prepare_generation(runtime, rt.store(), *spec, rt.generation() + 1);
    auto prepared = co_await preparation.join();
    if (!prepared || !*prepared) {
      record_lifecycle(rt, epoch, Lifecycle::Failed, ErrorCode::UnsafeStorage, nullptr);
      co_return;
    }
    auto launching = launch_core(runtime, *slot, std::move(**prepared), epoch, nullptr);
    auto launched = co_await std::move(launching);
    if (!launched) {
      (void)co_await wait_core_process(*slot);
      // Whatever the launch gave, the relaunch failed.
      record_lifecycle(rt, epoch, Lifecycle::Failed, ErrorCode::CoreFailed, nullptr);
      co_return;
    }
    // A stop came during the launch: the new core is waited out through the slot and nothing is
    // recorded, since the stop records its own end.
    if (rt.intent_epoch() != epoch) {
      (void)co_await wait_core_process(*slot);
      co_return;
    }
    (*slot)->committed = *spec;
    record_lifecycle(rt, epoch, Lifecycle::Ready, std::nullopt, &*spec);
    auto supervisor = rt.lock_supervisor();
    // Only the registration that is still this task's own, matched by epoch and by the same stop
    // flag, gets the new generation; a retired or replaced one is left alone.
    if (*supervisor && (*supervisor)->intent_epoch == epoch && (*supervisor)->stop == stop) {
      (*supervisor)->generation = rt.generation();
    }
    // The operation lock is released as `slot` goes out of scope.
  }
}

// Both locks are taken in the same order as spawn_supervisor, state then supervisor; e.g. for
// epoch 5 with older true, a registration for epoch 4 is retired and one for epoch 5 is left,
// while a registration whose generation exceeds the runtime's is never taken.
common::async::Awaitable<RuntimeResult<>> await_core_slot(std::shared_ptr<ManagedRuntime> runtime,
                                                          std::uint64_t epoch, bool older) {
  std::optional<SupervisorRegistration> retired;
  {
    auto state = runtime->lock_state();
    if (runtime->intent_epoch() != epoch) co_return common::fail(ErrorCode::Cancelled);
    auto supervisor = runtime->lock_supervisor();
    if (*supervisor) {
      const std::uint64_t registered = (*supervisor)->intent_epoch;
      const bool wanted = older ? registered < epoch : registered == epoch;
      if (wanted && (*supervisor)->generation <= runtime->generation()) {
        retired = std::move(*supervisor);
        supervisor->reset();
      }
    }
  }
  if (retired) {
    // The flag is set and the task awaited only after the locks are released; the task checks the
    // flag after each sleep and again after taking the slot.
    retired->stop->store(true);
    // A task that ended abnormally has ended all the same.
    (void)co_await retired->task.wait();
    retired.reset();
  }
  // The intent may have moved on while the task was ending.
  if (runtime->intent_epoch() != epoch) co_return common::fail(ErrorCode::Cancelled);
  co_return RuntimeResult<>{};
}

common::async::Awaitable<RuntimeResult<>> watch_core_exit(std::shared_ptr<ManagedRuntime> runtime,
                                                          std::uint64_t epoch) {
  // Nothing of the body runs inside a starter that may hold a plain lock.
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, common::async::use_awaitable);
  // The stop has advanced the intent to epoch, so the supervisor of an earlier epoch is the one
  // retired.
  auto retiring = await_core_slot(runtime, epoch, true);
  if (auto retired = co_await std::move(retiring); !retired) co_return retired;
  // Unlike the supervisor, the watcher queues for the slot; a lock that fails is taken as
  // cancellation.
  auto slot = co_await runtime->core_slot().lock();
  if (!slot) co_return common::fail(ErrorCode::Cancelled);
  if (runtime->intent_epoch() != epoch) co_return common::fail(ErrorCode::Cancelled);
  // The core's end for this epoch is already published, so there is nothing left to end.
  if (runtime->subscribe_core_exit().borrow().stopped_epoch >= epoch) co_return RuntimeResult<>{};
  (*slot)->committed.reset();
  auto stopped = co_await wait_core_process(*slot);
  if (stopped) {
    // Stopped is recorded before the epoch is raised, so a waiter woken by the notice finds the
    // lifecycle already set.
    record_lifecycle(*runtime, epoch, Lifecycle::Stopped, std::nullopt, nullptr);
    runtime->raise_stopped_epoch(epoch);
  } else {
    record_lifecycle(*runtime, epoch, Lifecycle::Failed, stopped.error(), nullptr);
    runtime->raise_failed_epoch(epoch);
  }
  co_return stopped;
}

}  // namespace managed_v3::runtime
