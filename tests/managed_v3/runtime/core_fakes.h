#pragma once
// Fakes of the core platform (generation folders, core processes, readiness) and a harness that
// builds a runtime around them with the real supervision and core-exit watcher, on a test
// scheduler with a manual clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/async/manual_clock.h"
#include "common/async/watch.h"
#include "managed_v3/runtime/apply_task.h"
#include "managed_v3/runtime/core_launch.h"
#include "managed_v3/runtime/launched_core.h"
#include "managed_v3/runtime/supervision.h"
#include "tests/common/test_scheduler.h"
#include "tests/managed_v3/policy/spec_fixtures.h"
#include "tests/managed_v3/runtime/runtime_harness.h"

namespace runtime_test {

using common::async::Awaitable;
using managed_v3::ApplyOutcome;
using managed_v3::ApplyResult;
using managed_v3::ManagedRuntimeSpec;

// One fake core process, shared by its child object and its duplicated references.
struct FakeProcess {
  explicit FakeProcess(std::uint32_t pid) : id(pid) {}

  std::uint32_t id;
  bool running = true;
  std::optional<std::uint32_t> exit_code;
  // Termination requests through the child (the reap) and through the runtime's reference
  // (a stop's advance).
  std::vector<std::uint32_t> child_terminations;
  std::vector<std::uint32_t> reference_terminations;
  bool dropped_while_running = false;
  bool job_closed = false;
  // Failure switches.
  bool fail_exit_check = false;
  bool fail_terminate = false;
  bool ignore_terminate = false;
  bool fail_duplicate = false;

  void exit(std::uint32_t code) {
    if (!running) return;
    running = false;
    exit_code = code;
    exited_.send(true);
  }
  common::async::Watch<bool>::Receiver exited() const { return exited_.subscribe(); }

 private:
  common::async::Watch<bool>::Sender exited_ = common::async::Watch<bool>::channel(false).first;
};

class FakeLiveProcess final : public LiveCoreProcess {
 public:
  explicit FakeLiveProcess(std::shared_ptr<FakeProcess> process) : process_(std::move(process)) {}
  void terminate(std::uint32_t exit_code) override {
    process_->reference_terminations.push_back(exit_code);
    process_->exit(exit_code);
  }
  std::uint32_t id() const override { return process_->id; }
  bool is_running() const override { return process_->running; }
  common::IoResult<std::vector<managed_v3::controller::TcpRow>> tcp_table() const override {
    return std::vector<managed_v3::controller::TcpRow>{};
  }

 private:
  std::shared_ptr<FakeProcess> process_;
};

// The folders of prepared generations: which exist, and in which order they were released.
struct FakeFolders {
  std::vector<std::uint64_t> live;
  std::vector<std::uint64_t> released;
  // Closed jobs ("job" and the process id) and released folders ("folder" and the generation), in
  // order.
  std::vector<std::string> events;
  bool exists(std::uint64_t generation) const {
    return std::find(live.begin(), live.end(), generation) != live.end();
  }
};

class FakeChild final : public CoreChild {
 public:
  FakeChild(std::shared_ptr<FakeProcess> process, bool has_job,
            std::shared_ptr<FakeFolders> folders = nullptr)
      : process_(std::move(process)), has_job_(has_job), folders_(std::move(folders)) {}
  ~FakeChild() override {
    if (process_->running) {
      process_->dropped_while_running = true;
      process_->exit(1);
    }
    if (has_job_) {
      process_->job_closed = true;
      if (folders_) folders_->events.push_back("job " + std::to_string(process_->id));
    }
  }

  common::Result<bool, ErrorCode> has_exited() override {
    if (process_->fail_exit_check) return common::fail(ErrorCode::CoreFailed);
    return !process_->running;
  }
  common::Result<void, ErrorCode> terminate(std::uint32_t exit_code) override {
    if (process_->fail_terminate) return common::fail(ErrorCode::CoreFailed);
    process_->child_terminations.push_back(exit_code);
    if (!process_->ignore_terminate) process_->exit(exit_code);
    return {};
  }
  Awaitable<common::Result<void, ErrorCode>> wait_exit() override {
    auto exited = process_->exited();
    auto done = co_await exited.wait_for([](bool value) { return value; });
    if (!done) co_return common::fail(ErrorCode::CoreFailed);
    co_return common::Result<void, ErrorCode>{};
  }
  common::Result<std::shared_ptr<LiveCoreProcess>, ErrorCode> duplicate_live() override {
    if (process_->fail_duplicate || !process_->running) {
      return common::fail(ErrorCode::IdentityRejected);
    }
    return std::shared_ptr<LiveCoreProcess>(std::make_shared<FakeLiveProcess>(process_));
  }

 private:
  std::shared_ptr<FakeProcess> process_;
  bool has_job_;
  std::shared_ptr<FakeFolders> folders_;
};

class FakeGeneration final : public PreparedGeneration {
 public:
  FakeGeneration(std::shared_ptr<FakeFolders> folders, ManagedRuntimeSpec spec,
                 std::uint64_t number)
      : folders_(std::move(folders)), spec_(std::move(spec)), number_(number) {
    folders_->live.push_back(number_);
  }
  ~FakeGeneration() override {
    std::erase(folders_->live, number_);
    folders_->released.push_back(number_);
    folders_->events.push_back("folder " + std::to_string(number_));
  }
  const ManagedRuntimeSpec& spec() const override { return spec_; }
  std::uint16_t controller_port() const override { return 40000; }
  const std::string& secret() const override { return secret_; }
  std::uint64_t number() const { return number_; }

 private:
  std::shared_ptr<FakeFolders> folders_;
  ManagedRuntimeSpec spec_;
  std::uint64_t number_;
  std::string secret_ = std::string(64, 'c');
};

enum class SpawnOutcome { ok, fails, job_fails };

class FakePlatform final : public CorePlatform {
 public:
  // Consumed one per preparation; success when empty.
  std::deque<std::optional<ErrorCode>> preparations;
  // The preparation (counted from 0) that ends abnormally.
  std::optional<std::size_t> throw_at;
  std::vector<std::uint64_t> prepared_numbers;
  // Consumed one per start; ok when empty.
  std::deque<SpawnOutcome> spawns;
  std::vector<bool> spawn_job_flags;
  std::vector<std::shared_ptr<FakeProcess>> processes;
  // Run on each new process before the launch sees it (for example to make it exit at once).
  std::function<void(FakeProcess&)> on_spawn;
  // Decides each readiness attempt; by default an alive core is ready at once.
  std::function<bool(FakeProcess&, const managed_v3::controller::CoreHandle&)> ready =
      [](FakeProcess&, const managed_v3::controller::CoreHandle&) { return true; };
  // Run inside each attempt (to interleave a stop or a cancel).
  std::function<void()> during_attempt;
  int attempts = 0;
  std::shared_ptr<FakeFolders> folders = std::make_shared<FakeFolders>();

  std::shared_ptr<FakeProcess> last() const {
    return processes.empty() ? nullptr : processes.back();
  }

  common::Result<std::unique_ptr<PreparedGeneration>, ErrorCode> prepare_generation(
      const std::shared_ptr<const managed_v3::private_store::ServiceStore>&,
      const ManagedRuntimeSpec& spec, std::uint64_t generation) override {
    prepared_numbers.push_back(generation);
    if (throw_at == prepared_numbers.size() - 1) throw std::runtime_error("preparation failed");
    if (!preparations.empty()) {
      auto outcome = preparations.front();
      preparations.pop_front();
      if (outcome) return common::fail(*outcome);
    }
    return std::unique_ptr<PreparedGeneration>(
        std::make_unique<FakeGeneration>(folders, spec, generation));
  }

  common::Result<SpawnedCore, ErrorCode> spawn_core(const PreparedGeneration&,
                                                    bool per_core_job) override {
    SpawnOutcome outcome = SpawnOutcome::ok;
    if (!spawns.empty()) {
      outcome = spawns.front();
      spawns.pop_front();
    }
    spawn_job_flags.push_back(per_core_job);
    if (outcome == SpawnOutcome::fails) return common::fail(ErrorCode::CoreFailed);
    auto process =
        std::make_shared<FakeProcess>(1000 + static_cast<std::uint32_t>(processes.size()));
    processes.push_back(process);
    if (on_spawn) on_spawn(*process);
    SpawnedCore spawned{std::make_unique<FakeChild>(process, per_core_job, folders), {}};
    if (outcome == SpawnOutcome::job_fails) spawned.job = common::fail(ErrorCode::CoreFailed);
    return spawned;
  }

  Awaitable<common::IoResult<void>> confirm_ready(const managed_v3::controller::CoreHandle& core,
                                                  std::string, bool, bool) override {
    ++attempts;
    if (during_attempt) during_attempt();
    if (auto alive = core.check_alive(); !alive) co_return alive;
    FakeProcess* process = nullptr;
    for (auto& p : processes) {
      if (p->id == core.process().id()) process = p.get();
    }
    if (process && ready(*process, core)) co_return common::IoResult<void>{};
    co_return common::fail(common::io_error(common::IoErrorKind::other, "controller_failed"));
  }
};

inline ManagedRuntimeSpec spec_named(std::string first, std::string second, std::string selected) {
  using namespace managed_v3::policy::testing;
  return spec_of({node(trojan(std::move(first))), node(vless(std::move(second)))},
                 std::move(selected));
}

inline ManagedRuntimeSpec first_spec() {
  return spec_named("a1", "a2", "a2");
}
inline ManagedRuntimeSpec second_spec() {
  return spec_named("b1", "b2", "b1");
}

using ApplyRun = test_support::Started<RuntimeResult<ApplyResult>>;

struct CoreHarness {
  explicit CoreHarness(bool per_core_job = false) {
    RuntimeConfig config;
    config.service_instance = kInstance;
    config.executor = scheduler.executor();
    config.clock = clock;
    config.lifecycle_log = sink;
    config.per_core_job = per_core_job;
    config.watch_core_exit = [](std::shared_ptr<ManagedRuntime> runtime, std::uint64_t epoch) {
      return watch_core_exit(std::move(runtime), epoch);
    };
    config.core_platform = platform;
    config.run_blocking = [this](std::function<void()> work) {
      return run_blocking(std::move(work));
    };
    runtime = ManagedRuntime::create(std::move(config));
  }

  // Blocking work runs in place unless held, which lets a test act while it is "on the pool".
  bool hold_blocking = false;
  void release_blocking() { blocking_gate_.send(blocking_gate_.borrow() + 1); }

  std::size_t run() { return scheduler.run(); }

  // Runs the scheduler and moves the clock in steps until done() holds or `limit` has passed.
  template <class Done>
  bool drive(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30),
             std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    run();
    for (std::chrono::milliseconds passed{0}; !done(); passed += step) {
      if (passed >= limit) return false;
      clock->advance(step);
      run();
    }
    return true;
  }

  // Moves the clock to `at` 1 ms at a time and runs the scheduler after each step, so that every
  // sleeper wakes at its own deadline and is never carried past it.
  void advance_to(common::async::Clock::Instant at) {
    run();
    while (clock->now() < at) {
      clock->advance(std::chrono::milliseconds(1));
      run();
    }
  }

  managed_v3::StateToken token() const {
    return managed_v3::StateToken{kInstance, runtime->generation(), runtime->intent_epoch()};
  }
  managed_v3::Status status() const { return current_status(*runtime); }

  ApplyRun start_apply(ManagedRuntimeSpec spec) {
    auto admission = open_apply_ticket(*runtime, token());
    // Thrown, not asserted: gtest fails the test with the message and goes on with the next.
    if (!admission) throw std::runtime_error("admission refused");
    ticket = admission->ticket();
    return scheduler.start(run_apply(runtime, std::move(*admission), std::move(spec)));
  }

  // An apply whose ticket expects `expected`, admitted without the admission's checks.
  ApplyRun start_apply_expecting(ManagedRuntimeSpec spec, managed_v3::StateToken expected) {
    ticket = std::make_shared<ApplyTicket>(std::move(expected));
    auto permit = runtime->apply_slot().try_acquire();
    if (!permit) throw std::runtime_error("no apply permit");
    return scheduler.start(run_apply(runtime, ticket, std::move(*permit), std::move(spec)));
  }

  // Applies spec and waits for its end.
  RuntimeResult<ApplyResult> apply(ManagedRuntimeSpec spec) {
    auto run = start_apply(std::move(spec));
    EXPECT_TRUE(drive([&] { return run.ended(); }));
    EXPECT_TRUE(run.has_value());
    return run.has_value() ? run.value()
                           : RuntimeResult<ApplyResult>(common::fail(ErrorCode::Internal));
  }

  // A stop as a client's request makes it: the intent advance, then the core-exit watcher.
  std::uint64_t stop() {
    std::uint64_t epoch = 0;
    {
      auto state = runtime->lock_state();
      auto advanced = stop_current_intent(*runtime, state);
      if (!advanced) throw std::runtime_error("the stop was refused");
      epoch = *advanced;
    }
    watchers.push_back(scheduler.start(watch_core_exit(runtime, epoch)));
    return epoch;
  }

  // The lifecycles recorded since `from`, with their errors.
  std::vector<std::pair<Lifecycle, std::optional<ErrorCode>>> records(std::size_t from = 0) const {
    std::vector<std::pair<Lifecycle, std::optional<ErrorCode>>> out;
    for (std::size_t i = from; i < sink->records.size(); ++i) {
      out.emplace_back(sink->records[i].lifecycle, sink->records[i].error);
    }
    return out;
  }

  bool slot_has_core() {
    auto slot = runtime->core_slot().try_lock();
    return slot && (*slot)->running != nullptr;
  }
  std::optional<ManagedRuntimeSpec> committed() {
    auto slot = runtime->core_slot().try_lock();
    return slot ? (*slot)->committed : std::nullopt;
  }
  bool supervisor_registered() { return runtime->lock_supervisor()->has_value(); }

  test_support::TestScheduler scheduler;
  std::shared_ptr<common::async::ManualClock> clock =
      std::make_shared<common::async::ManualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<ManagedRuntime> runtime;
  std::shared_ptr<ApplyTicket> ticket;
  std::vector<test_support::Started<RuntimeResult<>>> watchers;
  int blocking_runs = 0;

 private:
  Awaitable<void> run_blocking(std::function<void()> work) {
    ++blocking_runs;
    if (hold_blocking) {
      auto gate = blocking_gate_.subscribe();
      (void)co_await gate.changed();
    }
    work();
  }

  common::async::Watch<int>::Sender blocking_gate_ = common::async::Watch<int>::channel(0).first;
};

using Records = std::vector<std::pair<Lifecycle, std::optional<ErrorCode>>>;

inline std::pair<Lifecycle, std::optional<ErrorCode>> rec(Lifecycle lifecycle,
                                                          std::optional<ErrorCode> error = {}) {
  return {lifecycle, error};
}

}  // namespace runtime_test
