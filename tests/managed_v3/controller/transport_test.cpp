// The whole request over loopback TCP against a scripted server, with a fake core process whose
// TCP table is built from the server's connections, timed on a manual clock that the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "managed_v3/controller/limits.h"
#include "managed_v3/controller/racing.h"
#include "managed_v3/controller/tcp_ownership.h"
#include "managed_v3/controller/transport.h"

namespace {

using namespace managed_v3::controller;
using managed_v3::controller::testing::CoreFixture;
using managed_v3::controller::testing::ServerScript;
namespace asio = boost::asio;
using asio::ip::tcp;
using common::async::Awaitable;
using namespace std::chrono_literals;

// A time-out for requests whose own deadline is not the subject: the tests never move the clock
// that far, so only what the test sets up ends the request.
constexpr std::chrono::milliseconds kUnreached = 60s;
// An answer that never comes within a test.
constexpr std::chrono::milliseconds kNever = std::chrono::hours(1);

// The client's limits, spelled out so that a changed constant fails these tests: a look at the
// TCP table every 15 ms for 300 ms, and a liveness check every 25 ms.
constexpr std::chrono::milliseconds kRetry = 15ms;
constexpr std::chrono::milliseconds kWindow = 300ms;
constexpr std::chrono::milliseconds kWatcherPeriod = 25ms;

ControllerRequest get(const CoreHandle& h, std::chrono::milliseconds timeout,
                      std::string path = "/version", std::uint32_t lines = 0) {
  return ControllerRequest{.method = Method::get,
                           .path = std::move(path),
                           .body = {},
                           .timeout = timeout,
                           .handle = h,
                           .limit = 4096,
                           .lines = lines};
}

// Owns its request, which must outlive the sending.
Awaitable<common::IoResult<std::string>> send_owned(ControllerRequest request) {
  auto sending = send_with_deadline(request);
  co_return co_await std::move(sending);
}

std::string text(const common::IoResult<std::string>& r) {
  return r.ok() ? "ok:" + *r : r.error().text;
}

class Transport : public CoreFixture {
 protected:
  void SetUp() override {
    process_->table = [this]() -> common::IoResult<std::vector<TcpRow>> {
      return core_.rows(owner_pid_, row_state_);
    };
  }

  common::IoResult<std::string> send(const CoreHandle& h, std::chrono::milliseconds timeout) {
    return run(send_owned(get(h, timeout)));
  }

  // Runs the scheduler for a while of real time (lets the scripted server see what the client
  // did, if it did anything).
  void settle(std::chrono::milliseconds period) {
    scheduler_.context().restart();
    scheduler_.context().run_for(period);
  }

  // Moves the clock on by one retry period; true when the ownership check looked at the table
  // again exactly then: not 1 ms before, once at it.
  bool looked_again_after_retry() {
    const int before = process_->snapshots;
    advance(kRetry - 1ms);
    if (process_->snapshots != before) {
      ADD_FAILURE() << "looked again before " << kRetry.count() << " ms";
      return false;
    }
    advance(1ms);
    if (!run_until([&] { return process_->snapshots > before; })) {
      ADD_FAILURE() << "did not look again at " << kRetry.count() << " ms";
      return false;
    }
    EXPECT_EQ(process_->snapshots, before + 1);
    return true;
  }

  // The table shows the row from the given look on: the request is answered after that many
  // looks, one retry period apart.
  void expect_answered_on_look(const CoreHandle& h, int look) {
    process_->snapshots = 0;
    const auto from = clock_->now();
    auto request = start(send_owned(get(h, kUnreached)));
    ASSERT_TRUE(run_until([&] { return process_->snapshots == 1; }));
    for (int looked = 1; looked < look; ++looked) ASSERT_TRUE(looked_again_after_retry());
    ASSERT_TRUE(run_until([&] { return request.ended(); }));
    EXPECT_EQ(text(request.value()), "ok:{\"version\":\"1.0\"}");
    EXPECT_EQ(process_->snapshots, look);
    EXPECT_EQ(clock_->now() - from, (look - 1) * kRetry);
  }

  // The table never shows the row: the check looks every 15 ms and gives up at 300 ms, with
  // "controller_failed" and nothing sent.
  void expect_gives_up_after_the_window(const CoreHandle& h) {
    process_->snapshots = 0;
    const std::size_t sent = core_.requests().size();
    const auto from = clock_->now();
    auto request = start(send_owned(get(h, kUnreached)));
    ASSERT_TRUE(run_until([&] { return process_->snapshots == 1; }));
    for (int retries = 1; retries < 20; ++retries) ASSERT_TRUE(looked_again_after_retry());
    EXPECT_EQ(clock_->now() - from, 285ms);
    EXPECT_EQ(process_->snapshots, 20);
    ASSERT_FALSE(request.ended()) << "gave up before " << kWindow.count() << " ms";
    ASSERT_TRUE(looked_again_after_retry());
    ASSERT_TRUE(run_until([&] { return request.ended(); }))
        << "still looking at " << kWindow.count() << " ms";
    EXPECT_EQ(clock_->now() - from, kWindow);
    EXPECT_EQ(text(request.value()), "controller_failed");
    EXPECT_EQ(process_->snapshots, 21);
    EXPECT_EQ(core_.requests().size(), sent);
  }

  // A request with the given time-out, started now, that the core has received and will never
  // answer.
  test_support::Started<common::IoResult<std::string>> start_unanswered(
      std::chrono::milliseconds timeout) {
    ServerScript silent;
    silent.delay = kNever;
    core_.start(silent);
    auto request = start(send_owned(get(handle(), timeout)));
    EXPECT_TRUE(run_until([&] { return core_.requests().size() == 1; }))
        << "the core never got the request";
    return request;
  }

  // `end_generation` gives the generation up. The watcher checked when the request started, and
  // the clock has not moved since: its next check, 25 ms later, ends the request.
  void expect_watcher_ends_the_request(const std::function<void()>& end_generation) {
    const auto from = clock_->now();
    auto request = start_unanswered(kUnreached);
    end_generation();
    expect_ends_at(request, from, kWatcherPeriod);
    expect_failure(request, "controller_generation_cancelled", common::IoErrorKind::interrupted);
  }

  static void expect_failure(const test_support::Started<common::IoResult<std::string>>& request,
                             const std::string& text, common::IoErrorKind kind) {
    ASSERT_TRUE(request.has_value());
    ASSERT_FALSE(request.value().ok());
    EXPECT_EQ(request.value().error().text, text);
    EXPECT_EQ(request.value().error().kind, kind);
  }

  std::uint32_t owner_pid_ = 4242;
  std::uint32_t row_state_ = kTcpStateEstablished;
};

TEST_F(Transport, OwnedConnectionCarriesTheExchange) {
  core_.start(ServerScript{});
  const auto& h = handle();
  EXPECT_EQ(text(send(h, kUnreached)), "ok:{\"version\":\"1.0\"}");
  ASSERT_EQ(core_.requests().size(), 1u);
  EXPECT_EQ(core_.requests()[0].head.rfind("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u);
}

TEST_F(Transport, ListenerOfAnotherProcessIsRefusedAtOnce) {
  core_.start(ServerScript{});
  owner_pid_ = 999;
  const auto& h = handle();
  EXPECT_EQ(text(send(h, kUnreached)), "controller_failed");
  // Refused on the first look that shows the row, not after looking for 300 ms.
  EXPECT_LE(process_->snapshots, 3);
  EXPECT_TRUE(core_.requests().empty());
}

TEST_F(Transport, RowInAnotherStateIsRefusedAtOnce) {
  core_.start(ServerScript{});
  row_state_ = 11;  // TIME_WAIT
  const auto& h = handle();
  EXPECT_EQ(text(send(h, kUnreached)), "controller_failed");
  EXPECT_LE(process_->snapshots, 3);
}

TEST_F(Transport, LateRowIsWaitedForAndMissingRowGivesUp) {
  core_.start(ServerScript{});
  const auto& h = handle();
  process_->table = [this]() -> common::IoResult<std::vector<TcpRow>> {
    if (process_->snapshots < 4) return std::vector<TcpRow>{};
    return core_.rows(owner_pid_);
  };
  expect_answered_on_look(h, 4);

  process_->table = []() -> common::IoResult<std::vector<TcpRow>> { return std::vector<TcpRow>{}; };
  expect_gives_up_after_the_window(h);
}

TEST_F(Transport, TableThatCannotBeReadIsLookedAtAgainWithinTheWindow) {
  core_.start(ServerScript{});
  const auto& h = handle();
  process_->table = [this]() -> common::IoResult<std::vector<TcpRow>> {
    if (process_->snapshots < 3) return common::fail(controller_failed());
    return core_.rows(owner_pid_);
  };
  expect_answered_on_look(h, 3);

  process_->table = []() -> common::IoResult<std::vector<TcpRow>> {
    return common::fail(controller_failed());
  };
  expect_gives_up_after_the_window(h);
}

TEST_F(Transport, RefusedConnectIsControllerFailed) {
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor probe(scheduler_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = probe.local_endpoint().port();
  }
  auto h = make_handle(closed_port, {"a", "b"});
  ASSERT_TRUE(h);
  EXPECT_EQ(text(send(*h, kUnreached)), "controller_failed");
}

// The answers below never come within the test: only the deadline, or the watcher, can end the
// request, and the error tells which one did.
TEST_F(Transport, SlowAnswerHitsTheDeadline) {
  const auto from = clock_->now();
  auto request = start_unanswered(kRequestTimeout);
  expect_ends_at(request, from, kRequestTimeout);
  expect_failure(request, "controller_deadline_exceeded", common::IoErrorKind::timed_out);
}

TEST_F(Transport, CoreExitWhileWaitingEndsThroughTheWatcher) {
  expect_watcher_ends_the_request([this] { process_->running = false; });
}

TEST_F(Transport, ClearedGenerationFlagEndsTheRequest) {
  expect_watcher_ends_the_request([this] { flag_->store(false); });
}

// An answer that waits on the clock itself, behind the deadline's own wait: both end on the same
// wake-up, the deadline's first.
Awaitable<common::IoResult<std::string>> answered_at(common::async::Clock& clock,
                                                     common::async::Clock::Instant at) {
  auto yielding = asio::post(co_await asio::this_coro::executor, common::async::use_awaitable);
  co_await std::move(yielding);
  auto sleeping = clock.sleep_until(at);
  (void)co_await std::move(sleeping);
  co_return std::string("answer");
}

TEST_F(Transport, AnAnswerCompleteOnTheDeadlinesWakeUpWins) {
  constexpr auto kLimit = 100ms;
  auto raced =
      start(detail::within_limit(*clock_, kLimit, answered_at(*clock_, clock_->now() + kLimit)));
  ASSERT_TRUE(run_until([&] { return clock_->sleepers() == 2; }));
  advance(kLimit);
  ASSERT_TRUE(raced.has_value());
  ASSERT_TRUE(raced.value().has_value()) << "the deadline won over a complete answer";
  EXPECT_EQ(text(*raced.value()), "ok:answer");
}

TEST_F(Transport, TimeOutBeyondTheClocksRangeMeansNoDeadline) {
  core_.start(ServerScript{});
  const auto& h = handle();
  EXPECT_EQ(text(send(h, std::chrono::milliseconds::max())), "ok:{\"version\":\"1.0\"}");
}

TEST_F(Transport, DeadGenerationSendsNothing) {
  core_.start(ServerScript{});
  const auto& h = handle();
  flag_->store(false);
  EXPECT_EQ(text(send(h, kUnreached)), "controller_generation_cancelled");
  settle(50ms);
  EXPECT_EQ(core_.accepted(), 0u);
}

TEST_F(Transport, EveryRequestUsesItsOwnConnectionAndClosesIt) {
  ServerScript stream;
  stream.answer = "HTTP/1.1 200 OK\r\n\r\n{\"up\":1,\"down\":2}\n";
  stream.hold_open = true;
  core_.start(stream);
  const auto& h = handle();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(text(run(send_owned(get(h, kUnreached, "/traffic", 1)))),
              "ok:{\"up\":1,\"down\":2}\n");
  // The server sees the client's close once the scheduler has run its read.
  EXPECT_TRUE(run_until([&] { return core_.saw_close(); }));
  EXPECT_EQ(core_.accepted(), 2u);
}

}  // namespace
