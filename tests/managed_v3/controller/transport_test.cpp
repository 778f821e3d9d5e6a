// The whole request over loopback TCP against a scripted server, with a fake core process whose
// TCP table is built from the server's accepted connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_core_process_view.h"
#include "managed_v3/controller/tcp_ownership.h"
#include "managed_v3/controller/transport.h"
#include "scripted_core.h"

namespace {

using namespace managed_v3::controller;
using managed_v3::controller::testing::FakeCoreProcessView;
using managed_v3::controller::testing::ScriptedCore;
using managed_v3::controller::testing::ServerScript;
namespace asio = boost::asio;
using asio::ip::tcp;
using common::async::Awaitable;
using namespace std::chrono_literals;

// A time-out for requests whose own deadline is not the subject: no machine reaches it, so only
// what the test sets up ends the request.
constexpr std::chrono::milliseconds kUnreached = 60s;
// An answer that never comes within a test.
constexpr std::chrono::milliseconds kNever = std::chrono::hours(1);

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    process_->table = [this]() -> common::IoResult<std::vector<TcpRow>> {
      return core_.rows(owner_pid_, row_state_);
    };
  }

  std::shared_ptr<const CoreHandle> handle(std::uint16_t port) {
    auto made = CoreHandle::create(port, process_, std::string(64, 'c'), flag_, {"a", "b"});
    EXPECT_TRUE(made.ok());
    return *made;
  }

  // Runs one request to completion and returns how long it took.
  common::IoResult<std::string> send(const CoreHandle& h, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds* took = nullptr) {
    std::optional<common::IoResult<std::string>> result;
    const ControllerRequest request{.method = Method::get,
                                    .path = "/version",
                                    .body = {},
                                    .timeout = timeout,
                                    .handle = h,
                                    .limit = 4096,
                                    .lines = 0};
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io_, [&]() -> Awaitable<void> { result.emplace(co_await send_with_deadline(request)); },
        asio::detached);
    while (!result && io_.run_one() > 0) {
    }
    if (took)
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    if (!result) return common::fail(common::io_error(common::IoErrorKind::other, "not_finished"));
    return std::move(*result);
  }

  // Runs the scheduler for a while (lets the scripted server see what the client did).
  void settle(std::chrono::milliseconds period) {
    io_.restart();
    io_.run_for(period);
  }

  // Runs the scheduler until done() holds; the limit is only a hang guard.
  template <class Done>
  bool run_until(Done done) {
    const auto end = std::chrono::steady_clock::now() + kUnreached;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < end) io_.run_one_for(10ms);
    return done();
  }

  // Sends a request whose ownership check needs several looks within the 300 ms window of real
  // time. A try that a busy machine stretched past the window is made again; one that gave up
  // before the window ended fails the test.
  template <class Prepare>
  common::IoResult<std::string> send_within_window(const CoreHandle& h, Prepare prepare) {
    common::IoResult<std::string> result =
        common::fail(common::io_error(common::IoErrorKind::other, "not_sent"));
    for (int tries = 0; tries < 3; ++tries) {
      prepare();
      std::chrono::milliseconds took{};
      result = send(h, kUnreached, &took);
      if (result.ok() || result.error().text != "controller_failed") break;
      EXPECT_GE(took, kOwnershipWindow) << "gave up before the window ended";
      if (took < kOwnershipWindow) break;
    }
    return result;
  }

  asio::io_context io_;
  ScriptedCore core_{io_};
  std::shared_ptr<FakeCoreProcessView> process_ = std::make_shared<FakeCoreProcessView>();
  GenerationFlag flag_ = std::make_shared<std::atomic<bool>>(true);
  std::uint32_t owner_pid_ = 4242;
  std::uint32_t row_state_ = kTcpStateEstablished;
};

std::string text(const common::IoResult<std::string>& r) {
  return r.ok() ? "ok:" + *r : r.error().text;
}

TEST_F(Transport, OwnedConnectionCarriesTheExchange) {
  core_.start(ServerScript{});
  auto h = handle(core_.port());
  EXPECT_EQ(text(send(*h, kUnreached)), "ok:{\"version\":\"1.0\"}");
  ASSERT_EQ(core_.requests().size(), 1u);
  EXPECT_EQ(core_.requests()[0].head.rfind("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u);
}

TEST_F(Transport, ListenerOfAnotherProcessIsRefusedAtOnce) {
  core_.start(ServerScript{});
  owner_pid_ = 999;
  auto h = handle(core_.port());
  EXPECT_EQ(text(send(*h, kUnreached)), "controller_failed");
  // Refused on the first look that shows the row (the accept may trail the first look), not
  // after looking for 300 ms.
  EXPECT_LE(process_->snapshots, 3);
  EXPECT_TRUE(core_.requests().empty());
}

TEST_F(Transport, RowInAnotherStateIsRefusedAtOnce) {
  core_.start(ServerScript{});
  row_state_ = 11;  // TIME_WAIT
  auto h = handle(core_.port());
  EXPECT_EQ(text(send(*h, kUnreached)), "controller_failed");
  EXPECT_LE(process_->snapshots, 3);
}

TEST_F(Transport, LateRowIsWaitedForAndMissingRowGivesUp) {
  core_.start(ServerScript{});
  int looks = 0;
  process_->table = [&]() -> common::IoResult<std::vector<TcpRow>> {
    if (++looks < 4) return std::vector<TcpRow>{};
    return core_.rows(owner_pid_);
  };
  auto h = handle(core_.port());
  EXPECT_EQ(text(send_within_window(*h, [&] { looks = 0; })), "ok:{\"version\":\"1.0\"}");
  EXPECT_EQ(looks, 4);

  process_->table = [&]() -> common::IoResult<std::vector<TcpRow>> {
    return std::vector<TcpRow>{};
  };
  // One look every 15 ms for 300 ms (timers may run late, never early). A first look that a busy
  // machine stretched past the whole window is the only one: that try is made again.
  std::chrono::milliseconds took{};
  for (int tries = 0; tries < 3; ++tries) {
    process_->snapshots = 0;
    EXPECT_EQ(text(send(*h, kUnreached, &took)), "controller_failed");
    if (process_->snapshots >= 2) break;
  }
  EXPECT_GE(took, 300ms);
  EXPECT_LE(process_->snapshots, 21);
  EXPECT_GE(process_->snapshots, 2);
}

TEST_F(Transport, TableThatCannotBeReadIsLookedAtAgainWithinTheWindow) {
  core_.start(ServerScript{});
  int looks = 0;
  process_->table = [&]() -> common::IoResult<std::vector<TcpRow>> {
    if (++looks < 3) return common::fail(controller_failed());
    return core_.rows(owner_pid_);
  };
  auto h = handle(core_.port());
  EXPECT_EQ(text(send_within_window(*h, [&] { looks = 0; })), "ok:{\"version\":\"1.0\"}");
  EXPECT_EQ(looks, 3);

  process_->table = []() -> common::IoResult<std::vector<TcpRow>> {
    return common::fail(controller_failed());
  };
  std::chrono::milliseconds took{};
  EXPECT_EQ(text(send(*h, kUnreached, &took)), "controller_failed");
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(core_.requests().size() == 1);
}

TEST_F(Transport, RefusedConnectIsControllerFailed) {
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = probe.local_endpoint().port();
  }
  auto h = handle(closed_port);
  EXPECT_EQ(text(send(*h, kUnreached)), "controller_failed");
}

// The answers below never come within the test: only the deadline, or the watcher, can end the
// request, and the error tells which one did.
TEST_F(Transport, SlowAnswerHitsTheDeadline) {
  ServerScript slow;
  slow.delay = kNever;
  core_.start(slow);
  auto h = handle(core_.port());
  std::chrono::milliseconds took{};
  auto r = send(*h, 200ms, &took);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "controller_deadline_exceeded");
  EXPECT_EQ(r.error().kind, common::IoErrorKind::timed_out);
  EXPECT_GE(took, 200ms);
}

TEST_F(Transport, CoreExitWhileWaitingEndsThroughTheWatcher) {
  ServerScript slow;
  slow.delay = kNever;
  core_.start(slow);
  auto h = handle(core_.port());
  asio::steady_timer exit_timer(io_, 100ms);
  exit_timer.async_wait([this](auto) { process_->running = false; });
  auto r = send(*h, kUnreached);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "controller_generation_cancelled");
  EXPECT_EQ(r.error().kind, common::IoErrorKind::interrupted);
}

TEST_F(Transport, ClearedGenerationFlagEndsTheRequest) {
  ServerScript slow;
  slow.delay = kNever;
  core_.start(slow);
  auto h = handle(core_.port());
  asio::steady_timer clear_timer(io_, 50ms);
  clear_timer.async_wait([this](auto) { flag_->store(false); });
  EXPECT_EQ(text(send(*h, kUnreached)), "controller_generation_cancelled");
}

TEST_F(Transport, DeadGenerationSendsNothing) {
  core_.start(ServerScript{});
  auto h = handle(core_.port());
  flag_->store(false);
  EXPECT_EQ(text(send(*h, kUnreached)), "controller_generation_cancelled");
  settle(50ms);
  EXPECT_EQ(core_.accepted(), 0u);
}

TEST_F(Transport, EveryRequestUsesItsOwnConnectionAndClosesIt) {
  ServerScript stream;
  stream.answer = "HTTP/1.1 200 OK\r\n\r\n{\"up\":1,\"down\":2}\n";
  stream.hold_open = true;
  core_.start(stream);
  auto h = handle(core_.port());
  std::optional<common::IoResult<std::string>> result;
  const ControllerRequest request{.method = Method::get,
                                  .path = "/traffic",
                                  .body = {},
                                  .timeout = kUnreached,
                                  .handle = *h,
                                  .limit = 4096,
                                  .lines = 1};
  for (int i = 0; i < 2; ++i) {
    result.reset();
    asio::co_spawn(
        io_, [&]() -> Awaitable<void> { result.emplace(co_await send_with_deadline(request)); },
        asio::detached);
    while (!result && io_.run_one() > 0) {
    }
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(**result, "{\"up\":1,\"down\":2}\n");
  }
  // The server sees the client's close once the scheduler has run its read.
  EXPECT_TRUE(run_until([&] { return core_.saw_close(); }));
  EXPECT_EQ(core_.accepted(), 2u);
}

}  // namespace
