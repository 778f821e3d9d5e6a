/*
 * Provides fakes of the runtime's client, core terminator, lifecycle sink and core-exit watcher,
 * plus a Harness that creates a ManagedRuntime wired to a test scheduler, a manual clock, a
 * recording sink and the fake watcher. Tests call runtime functions, then call Harness::run to let
 * the scheduler work through what those calls queued, and then inspect status, records and watcher
 * calls. FakeWatcher is the piece the runtime calls back into: the closure from function() holds a
 * raw pointer to it, and its run both records a lifecycle entry and raises the runtime's core-exit
 * notice. RuntimeTestAccess lets tests jump the counters, for example to the counter limit,
 * without stepping there.
 */
#pragma once
// Fakes of the runtime's narrow interfaces and a harness that builds a runtime around them on a
// test scheduler with a manual clock.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/manual_clock.h"
#include "common/async/watch.h"
#include "managed_v3/runtime/managed_runtime.h"
#include "tests/common/test_scheduler.h"

namespace managed_v3::runtime {

// Moves the counters (and the published token with them) to chosen values.
struct RuntimeTestAccess {
  // Takes the state lock so the published status token is rewritten together with the runtime's
  // own counters, and a token built afterwards from intent_epoch() and generation() matches the
  // published one.
  static void set_counters(ManagedRuntime& runtime, std::uint64_t intent_epoch,
                           std::uint64_t generation) {
    auto state = runtime.lock_state();
    runtime.intent_epoch_ = intent_epoch;
    runtime.generation_ = generation;
    state->status.token.intent_epoch = intent_epoch;
    state->status.token.generation = generation;
  }
};

}  // namespace managed_v3::runtime

namespace runtime_test {

using managed_v3::ErrorCode;
using managed_v3::Lifecycle;
using managed_v3::StopReason;
using namespace managed_v3::runtime;

class FakeClient final : public Client {
 public:
  // The sid is three bytes that differ only in the last one, so two fakes with the same user share
  // a sid even when their pids differ.
  FakeClient(std::uint32_t pid, std::uint8_t user) : pid_(pid), sid_{1, 5, user} {}

  bool is_alive() const override { return alive_; }
  // Identity is the pid alone, and the user is ignored. A Client that is not a FakeClient is never
  // the same client.
  bool same_client(const Client& other) const override {
    auto* fake = dynamic_cast<const FakeClient*>(&other);
    return fake && fake->pid_ == pid_;
  }
  const std::vector<std::uint8_t>& user_sid() const override { return sid_; }

  // After this, is_alive reports false, so the runtime can treat the owner as gone while the
  // object still exists.
  void exit() { alive_ = false; }

 private:
  std::uint32_t pid_;
  std::vector<std::uint8_t> sid_;
  bool alive_ = true;
};

class FakeCoreTerminator final : public CoreTerminator {
 public:
  void terminate(std::uint32_t exit_code) override { terminations.push_back(exit_code); }
  std::vector<std::uint32_t> terminations;
};

class RecordingSink final : public LifecycleSink {
 public:
  void append(const LifecycleRecord& record) override { records.push_back(record); }
  std::vector<LifecycleRecord> records;
};

// The core-exit watcher as the supervision code will run it: it records stopped (or failed with
// the configured code) and raises the core-exit notice. It can be held open to interleave.
class FakeWatcher {
 public:
  // Each run appends its epoch first, so runs that are later cancelled, held or made to throw are
  // counted too.
  std::vector<std::uint64_t> calls;
  // Consumed one per call; ok when empty.
  std::deque<RuntimeResult<>> results;
  // While set, each run waits on the gate after recording its epoch and before it reads results or
  // throw_next. A gate that closes instead of changing ends that run as Cancelled.
  bool hold = false;
  // This is one-shot: the first run to reach the check clears the flag and throws, so a retried
  // run goes on normally.
  bool throw_next = false;

  // Lets every held run go on.
  void release() { gate_.send(gate_.borrow() + 1); }

  // The closure captures this, so the watcher must outlive the runtime's use of it. In Harness,
  // runtime is declared after watcher and is destroyed first.
  CoreExitWatcher function() {
    return [this](std::shared_ptr<ManagedRuntime> runtime, std::uint64_t epoch) {
      return run(this, std::move(runtime), epoch);
    };
  }

 private:
  // A queued result is consumed even when the run is then cancelled for a stale epoch. With epoch
  // 1 and an intent epoch already at 2, the result is used up and nothing is recorded or raised.
  static common::async::Awaitable<RuntimeResult<>> run(FakeWatcher* self,
                                                       std::shared_ptr<ManagedRuntime> runtime,
                                                       std::uint64_t epoch) {
    self->calls.push_back(epoch);
    if (self->hold) {
      auto gate = self->gate_.subscribe();
      auto opened = co_await gate.changed();
      if (!opened) co_return common::fail(ErrorCode::Cancelled);
    }
    if (self->throw_next) {
      self->throw_next = false;
      throw std::runtime_error("watcher failed");
    }
    RuntimeResult<> result;
    if (!self->results.empty()) {
      result = self->results.front();
      self->results.pop_front();
    }
    // This check runs after the hold and the result pop, so an epoch that moved on while the run
    // was held is caught here.
    if (epoch != runtime->intent_epoch()) co_return common::fail(ErrorCode::Cancelled);
    if (result) {
      record_lifecycle(*runtime, epoch, Lifecycle::Stopped, std::nullopt, nullptr);
      runtime->raise_stopped_epoch(epoch);
    } else {
      record_lifecycle(*runtime, epoch, Lifecycle::Failed, result.error(), nullptr);
      runtime->raise_failed_epoch(epoch);
    }
    co_return result;
  }

  // Only the sender of the channel is kept. release() bumps its value, and each run that
  // subscribed while held sees that change.
  common::async::Watch<int>::Sender gate_ = common::async::Watch<int>::channel(0).first;
};

// This is the same string given to the config as service_instance, so the tokens that token() and
// stop_token() build name this runtime's instance.
inline const std::string kInstance(64, 'a');

struct Harness {
  Harness() {
    RuntimeConfig config;
    config.service_instance = kInstance;
    config.executor = scheduler.executor();
    config.clock = clock;
    config.lifecycle_log = sink;
    config.watch_core_exit = watcher.function();
    runtime = ManagedRuntime::create(std::move(config));
  }

  std::size_t run() { return scheduler.run(); }

  // The token is built from the counters as they are now. A copy kept across a shutdown or stop
  // goes stale once the intent epoch advances, and some tests rely on that.
  managed_v3::StateToken token() const {
    return managed_v3::StateToken{kInstance, runtime->generation(), runtime->intent_epoch()};
  }
  managed_v3::StopToken stop_token() const {
    return managed_v3::StopToken{kInstance, runtime->intent_epoch()};
  }
  managed_v3::Status status() const { return current_status(*runtime); }

  test_support::TestScheduler scheduler;
  std::shared_ptr<common::async::ManualClock> clock =
      std::make_shared<common::async::ManualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FakeWatcher watcher;
  // Declared last, so the runtime is destroyed before the watcher its closure points to.
  std::shared_ptr<ManagedRuntime> runtime;
};

// The user defaults to 1, so clients with different pids still share a sid unless a user is given.
inline std::shared_ptr<FakeClient> client(std::uint32_t pid, std::uint8_t user = 1) {
  return std::make_shared<FakeClient>(pid, user);
}

}  // namespace runtime_test
