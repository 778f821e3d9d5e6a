// The apply road end to end under Wine: a real install root with the stand-in core and data
// files, the private store, generation folders, core processes and jobs, and the controller
// client confirming readiness over loopback TCP. Built with the Wine test profile (Wine cannot
// set file owners, and its TCP table reports no owning process).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/async/runtime.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "managed_v3/private_store/win/generation_dir.h"
#include "managed_v3/private_store/win/service_store.h"
#include "managed_v3/private_store/win/sha256.h"
#include "managed_v3/runtime/apply_task.h"
#include "managed_v3/runtime/blocking_runner.h"
#include "managed_v3/runtime/launched_core.h"
#include "managed_v3/runtime/supervision.h"
#include "managed_v3/runtime/win/core_platform.h"
#include "tests/common/checked.h"
#include "tests/common/slow_clock.h"
#include "tests/common/win/start_process.h"
#include "tests/managed_v3/policy/spec_fixtures.h"
#include "tests/managed_v3/runtime/win/test_support.h"

#ifndef ZELVOR_CONTAINMENT_HELPER
#error "the containment helper's path must be given"
#endif
#ifndef ZELVOR_STAND_IN_DATA_DIR
#error "the stand-in data files' folder must be given"
#endif

namespace {

using namespace managed_v3;
using namespace managed_v3::runtime;
using namespace runtime_win_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordingSink final : public LifecycleSink {
 public:
  void append(const LifecycleRecord& record) override { records.push_back(record); }
  std::vector<LifecycleRecord> records;
};

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string digest_of(const fs::path& path) {
  const std::string bytes = file_bytes(path);
  return *private_store::sha256_hex(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

ManagedRuntimeSpec spec_named(std::string first, std::string second) {
  using namespace managed_v3::policy::testing;
  return spec_of({node(trojan(std::move(first))), node(vless(second))}, second);
}

using Records = std::vector<std::pair<Lifecycle, std::optional<ErrorCode>>>;

// Ends a process by its id with the code of a crash; false when it could not be ended.
bool crash_process(DWORD pid) {
  common::win::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process && ::TerminateProcess(process.get(), 2);
}

// The folders and the names in each, for failure messages.
std::string listing(const std::vector<fs::path>& folders) {
  std::string out;
  for (const auto& folder : folders) {
    out += folder.filename().string() + ":";
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      out += " " + it->path().filename().string();
    }
    out += "\n";
  }
  return out;
}

class ApplyRoad : public ::testing::Test {
 public:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = fs::path(L"C:\\") / ("zelvor-rt-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "resources");
    ASSERT_TRUE(write_file((root_ / "resources" / "zelvor-service.exe").wstring(), "service"));
    fs::copy_file(fs::path(stand_in_core()), core_path());
    const fs::path data(host_path(ZELVOR_STAND_IN_DATA_DIR));
    for (const char* name : {"Country.mmdb", "geosite.dat", "geoip.dat"}) {
      fs::copy_file(data / name, root_ / "resources" / name);
    }
    auto store = private_store::open_private_store(
        (root_ / "resources" / "zelvor-service.exe").wstring(),
        private_store::make_integrity_list(digest_of(core_path()),
                                           digest_of(root_ / "resources" / "Country.mmdb"),
                                           digest_of(root_ / "resources" / "geosite.dat"),
                                           digest_of(root_ / "resources" / "geoip.dat")));
    ASSERT_TRUE(store) << static_cast<int>(store.error());
    store_ = *store;
  }

  void TearDown() override {
    if (runtime_ && !hung_ && runtime_->intent_epoch() != kCounterMax) (void)stop();
    runtime_.reset();
    store_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path core_path() const { return root_ / "zelvor-mihomo.exe"; }
  fs::path store_folder() const { return root_ / ".zelvor-service-v3"; }
  void set_faults(const std::string& faults) {
    ASSERT_TRUE(write_file((root_ / "zelvor-mihomo.faults").wstring(), faults));
  }

  // The runtime's deadlines, the 8-second readiness deadline above all, run on a clock four times
  // slower than real time unless a test gives the real one: slow process starts and TCP table
  // looks on a loaded machine then never run into them. Their exact values are tested with a
  // manual clock in the portable tests.
  void make_runtime(bool per_core_job = false, std::shared_ptr<common::async::Clock> clock =
                                                   std::make_shared<test_support::SlowClock>(4)) {
    RuntimeConfig config;
    config.service_instance = std::string(64, 'e');
    config.executor = run_time_.executor();
    config.clock = std::move(clock);
    config.lifecycle_log = sink_;
    config.store = store_;
    config.per_core_job = per_core_job;
    config.watch_core_exit = [](std::shared_ptr<ManagedRuntime> runtime, std::uint64_t epoch) {
      return watch_core_exit(std::move(runtime), epoch);
    };
    config.core_platform = win::win32_core_platform();
    config.run_blocking = blocking_runner(run_time_);
    runtime_ = ManagedRuntime::create(std::move(config));
  }

  // Runs one operation on the run time until it ends. One that has not ended after 45 s of real
  // time, longer than any wait here takes unless a deadline or watcher that should end it never
  // fires, is aborted and fails the test with a message instead of hanging it.
  template <class T>
  T block(common::async::Awaitable<T> operation) {
    auto task = common::async::Task<T>::spawn(run_time_.executor(), std::move(operation), "test");
    auto guarded = [](common::async::Task<T> task) -> common::async::Awaitable<bool> {
      common::async::SystemClock clock;
      auto ended = task.wait();
      auto guard = clock.sleep(kHangGuard);
      auto raced = co_await common::async::select(std::move(ended), std::move(guard));
      co_return raced && raced->index() == 0;
    }(task);
    auto in_time = run_time_.block_on(std::move(guarded));
    if (!in_time || !*in_time) {
      task.abort();
      hung_ = true;
      ADD_FAILURE() << "no end within " << kHangGuard.count() << " s";
      throw std::runtime_error("the operation did not end");
    }
    // An operation that ended abnormally fails the test here.
    return test_support::value_of(test_support::value_of(run_time_.block_on(task.join())));
  }

  RuntimeResult<ApplyResult> apply(ManagedRuntimeSpec spec) {
    auto admission = open_apply_ticket(
        *runtime_,
        StateToken{runtime_->service_instance(), runtime_->generation(), runtime_->intent_epoch()});
    EXPECT_TRUE(admission);
    if (!admission) return common::fail(admission.error());
    return block(run_apply(runtime_, std::move(*admission), std::move(spec)));
  }

  RuntimeResult<> stop() {
    std::uint64_t epoch = 0;
    {
      auto state = runtime_->lock_state();
      auto advanced = stop_current_intent(*runtime_, state);
      if (!advanced) return common::fail(advanced.error());
      epoch = *advanced;
    }
    return block(watch_core_exit(runtime_, epoch));
  }

  // Lets the scheduler run (supervisors, relaunches) until done() holds or `limit` has passed.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit) {
    // Bounded by its own limit: no guard on top of it.
    auto waited = run_time_.block_on(
        [](Done done, std::chrono::milliseconds limit) -> common::async::Awaitable<bool> {
          common::async::SystemClock clock;
          const auto deadline = clock.now() + limit;
          while (!done()) {
            if (clock.now() >= deadline) co_return false;
            (void)co_await clock.sleep(50ms);
          }
          co_return true;
        }(done, limit));
    return waited && *waited;
  }

  std::vector<fs::path> generation_folders() const {
    // Folders come and go while the runtime works: errors read as "nothing there".
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(store_folder(), error), end; !error && it != end;
         it.increment(error)) {
      found.push_back(it->path());
    }
    return found;
  }

  // The generation folders that still hold files. Under a heavily loaded Wine an emptied folder
  // is sometimes still in use by the ended core for a moment and stays behind, empty.
  std::vector<fs::path> generations_with_files() const {
    std::vector<fs::path> found;
    for (const auto& folder : generation_folders()) {
      std::error_code error;
      if (!fs::is_empty(folder, error) || error) found.push_back(folder);
    }
    return found;
  }

  // The running core's process id, 0 when the slot is empty.
  DWORD core_pid() {
    auto slot = runtime_->core_slot().try_lock();
    if (!slot) return 0;
    const LaunchedCore* core = launched_core(**slot);
    return core && core->core_handle() ? core->core_handle()->process().id() : 0;
  }

  Records records(std::size_t from = 0) const {
    Records out;
    for (std::size_t i = from; i < sink_->records.size(); ++i) {
      out.emplace_back(sink_->records[i].lifecycle, sink_->records[i].error);
    }
    return out;
  }

  static constexpr std::chrono::seconds kHangGuard{45};

  common::async::Runtime run_time_;
  bool hung_ = false;
  fs::path root_;
  std::shared_ptr<const private_store::ServiceStore> store_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<ManagedRuntime> runtime_;
};

TEST_F(ApplyRoad, TheStandInCoreIsConfirmedAndAStopRemovesItWithItsFolder) {
  make_runtime();
  auto result = apply(spec_named("first", "second"));
  ASSERT_TRUE(result) << static_cast<int>(result.error());
  EXPECT_EQ(result->outcome, ApplyOutcome::Ready);
  EXPECT_EQ(result->status.selected_node, "second");
  const auto folders = generation_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders.front().filename().string().rfind("generation-1-", 0), 0u);
  EXPECT_TRUE(fs::exists(folders.front() / "managed.yaml"));
  EXPECT_TRUE(fs::exists(folders.front() / "cache.db")) << "the core runs from its folder";

  const DWORD pid = core_pid();
  ASSERT_NE(pid, 0u);
  auto core = open_process(pid);
  ASSERT_TRUE(core);
  // Without per-core jobs a core is only ever in the service's job (nor is this test in a job).
  EXPECT_EQ(job_membership(pid), Membership::outside);
  ASSERT_TRUE(stop());
  EXPECT_EQ(exit_code_of(core.get()), 1u);
  EXPECT_EQ(listing(generations_with_files()), "");
  EXPECT_EQ(current_status(*runtime_).lifecycle, Lifecycle::Stopped);
}

TEST_F(ApplyRoad, ACoreThatNeverListensIsReapedAtTheDeadlineAndItsFolderRemoved) {
  set_faults("never_listen=1\n");
  // The deadline itself is the subject: on a clock twice as slow as real time, so that it comes
  // after 16 s of real time, which neither the 8 s of real time nor the four times slower default
  // clock (32 s) could be taken for. Its exact value is proven on a manual clock.
  constexpr int kSlowdown = 2;
  make_runtime(false, std::make_shared<test_support::SlowClock>(kSlowdown));
  const auto real_deadline = kSlowdown * 8s;
  const auto started = std::chrono::steady_clock::now();
  auto result = apply(spec_named("first", "second"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ApplyOutcome::Stopped);
  EXPECT_EQ(result->error, ErrorCode::ControllerFailed);
  EXPECT_EQ(result->status.lifecycle, Lifecycle::Failed);
  // The deadline is tested only after an attempt; the slow clock reads whole nanoseconds, so it
  // may come a few of them early. A deadline twice too late would end at 32 s.
  EXPECT_GE(took, real_deadline - 1ms);
  EXPECT_LT(took, 2 * real_deadline);
  EXPECT_EQ(listing(generations_with_files()), "");
  EXPECT_EQ(core_pid(), 0u);
}

TEST_F(ApplyRoad, ACoreThatExitsBeforeItIsReadyGivesCoreFailed) {
  set_faults("never_listen=1\nexit_after_ms=3000\n");
  make_runtime();
  auto result = apply(spec_named("first", "second"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ApplyOutcome::Stopped);
  EXPECT_EQ(result->error, ErrorCode::CoreFailed);
  EXPECT_EQ(listing(generations_with_files()), "");
}

TEST_F(ApplyRoad, ANewCoreThatIsNeverReadyGivesWayToThePreviousSpecification) {
  // The new core waits out its whole readiness deadline: on a clock twice as slow as real time
  // that is 16 s, still room enough for each core's start on a busy machine.
  make_runtime(false, std::make_shared<test_support::SlowClock>(2));
  ASSERT_TRUE(apply(spec_named("first", "second")));
  const DWORD old_pid = core_pid();
  const std::size_t from = sink_->records.size();
  // The next core reports the wrong mode; the restored one, started later, reads no faults. The
  // faults are cleared once the next core has read them (it then writes its cache file).
  set_faults("mode=global\n");
  auto clear_faults = [](ApplyRoad* self) -> common::async::Awaitable<void> {
    common::async::SystemClock clock;
    std::error_code ignored;
    for (int polls = 0; polls < 400; ++polls) {
      for (const auto& folder : self->generation_folders()) {
        if (folder.filename().string().rfind("generation-2-", 0) == 0 &&
            fs::exists(folder / "cache.db", ignored)) {
          self->set_faults("");
          co_return;
        }
      }
      (void)co_await clock.sleep(50ms);
    }
  };
  boost::asio::co_spawn(run_time_.executor(), clear_faults(this), boost::asio::detached);
  auto result = apply(spec_named("third", "fourth"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ApplyOutcome::RestoredPrevious);
  EXPECT_EQ(result->error, ErrorCode::ControllerFailed);
  EXPECT_EQ(result->status.lifecycle, Lifecycle::Ready);
  EXPECT_EQ(result->status.selected_node, "second");
  EXPECT_EQ(records(from), (Records{{Lifecycle::Preparing, std::nullopt},
                                    {Lifecycle::Committing, std::nullopt},
                                    {Lifecycle::Restoring, ErrorCode::ControllerFailed},
                                    {Lifecycle::Ready, ErrorCode::ControllerFailed}}));
  const auto folders = generations_with_files();
  ASSERT_EQ(folders.size(), 1u) << listing(generation_folders());
  EXPECT_EQ(folders.front().filename().string().rfind("generation-3-", 0), 0u);
  EXPECT_NE(core_pid(), old_pid);
}

TEST_F(ApplyRoad, ACoreThatKeepsExitingIsRelaunchedThreeTimesThenTheRuntimeFails) {
  make_runtime();
  ASSERT_TRUE(apply(spec_named("first", "second")));
  const std::size_t from = sink_->records.size();
  // Each core crashes once the runtime has confirmed it ready, however long that took.
  DWORD crashed = 0;
  ASSERT_TRUE(run_until(
      [&] {
        if (current_status(*runtime_).lifecycle == Lifecycle::Failed) return true;
        const DWORD pid = core_pid();
        if (current_status(*runtime_).lifecycle == Lifecycle::Ready && pid != 0 && pid != crashed) {
          EXPECT_TRUE(crash_process(pid));
          crashed = pid;
        }
        return false;
      },
      180s));
  EXPECT_EQ(records(from), (Records{{Lifecycle::Restoring, ErrorCode::CoreFailed},
                                    {Lifecycle::Ready, std::nullopt},
                                    {Lifecycle::Restoring, ErrorCode::CoreFailed},
                                    {Lifecycle::Ready, std::nullopt},
                                    {Lifecycle::Restoring, ErrorCode::CoreFailed},
                                    {Lifecycle::Ready, std::nullopt},
                                    {Lifecycle::Failed, ErrorCode::CoreFailed}}));
  EXPECT_EQ(runtime_->generation(), 4u);
  EXPECT_EQ(listing(generations_with_files()), "");
  EXPECT_EQ(core_pid(), 0u);
}

TEST_F(ApplyRoad, WithPerCoreJobsTheRoadIsTheSame) {
  make_runtime(true);
  auto result = apply(spec_named("first", "second"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ApplyOutcome::Ready);
  auto core = open_process(core_pid());
  ASSERT_TRUE(core);
  EXPECT_EQ(job_membership(core_pid()), Membership::inside) << "the core runs outside its job";
  ASSERT_TRUE(stop());
  EXPECT_EQ(::WaitForSingleObject(core.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(listing(generations_with_files()), "");
}

TEST_F(ApplyRoad, KillingTheServiceProcessEndsTheCoreThroughTheServiceJob) {
  auto generation = private_store::prepare_generation(*store_, spec_named("first", "second"), 1);
  ASSERT_TRUE(generation);
  const std::wstring report = (root_ / "helper-report.txt").wstring();
  const std::wstring helper = host_path(ZELVOR_CONTAINMENT_HELPER);
  std::wstring command = L"\"" + helper + L"\" \"" + core_path().wstring() + L"\" \"" +
                         generation->folder() + L"\" \"" + generation->config_path() + L"\" \"" +
                         report + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(test_support::create_process(helper.c_str(), command.data(), FALSE, CREATE_NO_WINDOW,
                                           nullptr, nullptr, &startup, &info));
  common::win::UniqueHandle service(info.hProcess);
  ::CloseHandle(info.hThread);

  // The waits end at their event; their limits are hang guards that no machine reaches.
  std::string text;
  ASSERT_TRUE(wait_until([&] { return !(text = read_file(report)).empty(); }, 60000))
      << "the helper exited with " << exit_code_of(service.get());
  const auto newline = text.find('\n');
  const auto second = text.find('\n', newline + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, newline), "service_job");
  // Job membership of the helper before and after it contained itself, then of its core: out
  // before (nor is this test in a job), so in after only by its own job, which the core inherits.
  EXPECT_EQ(text.substr(second + 1), "011\n") << "the service or its core runs outside the job";
  auto core = open_process(static_cast<DWORD>(std::stoul(text.substr(newline + 1))));
  ASSERT_TRUE(core);
  EXPECT_EQ(::WaitForSingleObject(core.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_TRUE(::TerminateProcess(service.get(), 9));
  EXPECT_EQ(::WaitForSingleObject(core.get(), 60000), WAIT_OBJECT_0)
      << "the core outlived the service process";
}

}  // namespace
