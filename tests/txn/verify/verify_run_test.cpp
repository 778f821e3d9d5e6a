// The verification's own run time with real threads: it decides without waiting for a blocking
// job that is stuck in a system call, the job's late pipe is closed where it ends, and every
// job's completion reaches the run time however long the machine takes to run it.
#include "txn/verify/verify_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/async/manual_clock.h"
#include "tests/managed_v3/client/client_fakes.h"
#include "tests/txn/fake/fake_service_control.h"

namespace txn::verify {
namespace {

using namespace std::chrono_literals;
using managed_v3::client::ClientResult;

// An open that blocks until released, as a pipe open stuck in the system would.
class StuckOpener final : public managed_v3::client::PipeOpener {
 public:
  class Pipe final : public managed_v3::client::VerifiedPipe {
   public:
    explicit Pipe(std::atomic<int>* closed) : closed_(closed) {}
    ~Pipe() override { closed_->fetch_add(1); }
    std::function<ClientResult<void>()> server_check() const override {
      return [] { return ClientResult<void>{}; };
    }
    common::IoResult<void> attach(const common::async::Executor&) override { return {}; }
    managed_v3::transport::ByteStream& stream() override { std::abort(); }

   private:
    std::atomic<int>* closed_;
  };

  ClientResult<std::unique_ptr<managed_v3::client::VerifiedPipe>> open(
      std::u16string_view) override {
    {
      std::unique_lock lock(mutex_);
      ++entered;
      released_.wait(lock, [&] { return release_; });
    }
    return std::unique_ptr<managed_v3::client::VerifiedPipe>(std::make_unique<Pipe>(&closed));
  }

  void release() {
    {
      const std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

  std::atomic<int> entered{0};
  std::atomic<int> closed{0};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

// Ends the test program with a message when it is not dismissed within `limit` of real time:
// a verification that waits for a completion that never comes then fails within seconds
// instead of hanging until the suite's time-out.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what)
      : thread_([this, limit, what] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, limit, [&] { return dismissed_; })) {
            std::fprintf(stderr, "%s did not return within %llds\n", what,
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      dismissed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool dismissed_ = false;
  std::thread thread_;
};

void install_running(fake::FakeServiceControl& services) {
  services.install_running(u"zelvor_service", fake::FakeServiceControl::record(
                                                  u"\"C:\\Z\\resources\\zelvor-service.exe\""));
}

TEST(VerifyRun, AStuckOpenNeitherHangsTheInstallerNorLeaksItsPipe) {
  fake::FakeServiceControl services;
  install_running(services);
  auto opener = std::make_shared<StuckOpener>();

  // The open is stuck until released, after the verification has returned: that it returns at
  // all shows that it did not wait for the job. Its 300 ms budget is real time, so the verdict
  // may come late on a busy machine, never early.
  auto result = run_verification(services, opener, u"C:\\Z\\resources\\zelvor-service.exe", 300ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "verified_v3_start_timeout");
  EXPECT_EQ(result.error().kind, common::IoErrorKind::other);
  EXPECT_EQ(opener->entered.load(), 1);
  EXPECT_EQ(opener->closed.load(), 0);
  EXPECT_EQ(services.open_handles(), 0u);

  // The run time is gone; the open returns at last and its pipe is closed on its own thread (the
  // minute is only a guard against a pipe that is never closed).
  opener->release();
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (opener->closed.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(opener->closed.load(), 1);
}

TEST(VerifyRun, AnAnsweringServiceIsVerifiedThroughTheRealRunTime) {
  fake::FakeServiceControl services;
  install_running(services);
  auto server = std::make_shared<test_support::ScriptedServer>();
  server->respond = [](const managed_v3::RequestEnvelope& r) -> test_support::Answer {
    const managed_v3::StateToken token{"inst", 0, 1};
    if (r.op.action() == managed_v3::RequestAction::Capabilities) {
      return test_support::reply_frame(
          {3, r.request_id, token, managed_v3::Reply{managed_v3::service_capabilities()}});
    }
    managed_v3::Status status;
    status.token = token;
    return test_support::reply_frame({3, r.request_id, token, managed_v3::Reply{status}});
  };
  auto opener = std::make_shared<test_support::ScriptedOpener>(server);
  // A clock that never moves: no deadline can pass, so the verdict rests only on the completions
  // of the real blocking jobs (opens and re-checks on threads of their own) reaching the run
  // time. A completion that were lost would leave the verification waiting, until the watchdog
  // ends the test.
  common::async::ManualClock still;
  auto result = [&] {
    const Watchdog guard(30s, "the verification");
    return run_verification(services, opener, u"C:\\Z\\resources\\zelvor-service.exe", 8s, still);
  }();
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(opener->last_expected, u"C:\\Z\\resources\\zelvor-service.exe");
  EXPECT_EQ(server->requests.size(), 2u);
}

}  // namespace
}  // namespace txn::verify
