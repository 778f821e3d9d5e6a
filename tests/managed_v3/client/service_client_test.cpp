// The request road of the installer's client over scripted pipes and a clock moved by hand.
#include "managed_v3/client/service_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/async/manual_clock.h"
#include "tests/common/checked.h"
#include "tests/common/test_scheduler.h"
#include "tests/managed_v3/client/client_fakes.h"

namespace managed_v3::client {
namespace {

using namespace std::chrono_literals;
using test_support::Answer;
using test_support::open_failure;
using test_support::reply_frame;
using test_support::value_of;

// The token each scripted reply carries, both on the envelope and inside the status.
const StateToken kToken{"svc-1", 2, 5};
// Reply size limit for every request; the frame cases check it at exactly 65536 and at one byte
// over.
constexpr std::size_t kReplyLimit = 65536;

// Only the token and lifecycle are set; the rest of the status stays default.
Status status_of(StateToken token, Lifecycle lifecycle = Lifecycle::Ready) {
  Status status;
  status.token = std::move(token);
  status.lifecycle = lifecycle;
  return status;
}

// Fixture with a scripted server, a hand-moved clock and a scheduler. finish drives each operation
// through run_with_clock, and the elapsed times in these tests are read from that clock.
class ClientRoad : public testing::Test {
 protected:
  // Work runs inline by default; a test that needs an open that never returns swaps in another
  // runner.
  ClientRoad() { use_runner(inline_runner_); }

  void use_runner(BlockingRunner& runner) {
    // Builds a new client, so request ids start again for it.
    client_ = std::make_unique<ServiceClient>(
        u"C:\\Zelvor\\resources\\zelvor-service.exe",
        ClientSystem{clock_, runner, std::make_shared<test_support::ScriptedOpener>(server_)});
  }

  template <class T>
  T finish(common::async::Awaitable<T> operation) {
    return test_support::run_with_clock(scheduler_, clock_, std::move(operation));
  }

  // Every request gets a 2 s time-out and the 65536-byte reply limit; the optional deadline is a
  // separate, absolute instant.
  ClientResult<ResponseEnvelope> send(Request op, std::optional<Instant> deadline = std::nullopt) {
    return finish(request(*client_, std::move(op), 2s, deadline, kReplyLimit));
  }
  ClientResult<ResponseEnvelope> status(std::optional<Instant> deadline = std::nullopt) {
    return send(Request{Request::Status{}}, deadline);
  }

  // The server answers every request with a status for its own id.
  void answer_status() {
    server_->respond = [](const RequestEnvelope& r) -> Answer {
      // The reply echoes the request's own id, so the id check on the reply passes.
      return reply_frame({3, r.request_id, kToken, Reply{status_of(kToken)}});
    };
  }

  Duration elapsed_since(Instant begin) const { return clock_.now() - begin; }

  std::shared_ptr<test_support::ScriptedServer> server_ =
      std::make_shared<test_support::ScriptedServer>();
  common::async::ManualClock clock_;
  test_support::InlineRunner inline_runner_;
  test_support::TestScheduler scheduler_;
  std::unique_ptr<ServiceClient> client_;
};

std::string text_of(const ClientResult<ResponseEnvelope>& result) {
  return result.ok() ? "ok" : result.error().text();
}

// 40 opens in 1950 ms: attempts at 0, 50, ..., 1950 ms, and the next one would fall at the 2 s end
// of the window.
TEST_F(ClientRoad, AMissingPipeIsTriedEvery50msForTwoSeconds) {
  server_->open = [](int) -> ClientResult<void> { return common::fail(open_failure(2)); };
  const auto begin = clock_.now();
  auto connected = finish(connect(*client_, std::nullopt));
  ASSERT_FALSE(connected.ok());
  ASSERT_NE(connected.error().as<PipeConnectError>(), nullptr);
  EXPECT_EQ(connected.error().text(), "v3_pipe_connect_failed:2");
  EXPECT_EQ(server_->opens, 40);
  EXPECT_EQ(elapsed_since(begin), 1950ms);
}

// On a machine that wakes the client late, a pause that ends exactly at the window's end makes no
// further attempt: the opens at 0, 100, ..., 1900 ms are all there is.
TEST_F(ClientRoad, APauseThatWakesAtTheWindowsEndEndsTheRetries) {
  server_->open = [](int) -> ClientResult<void> { return common::fail(open_failure(2)); };
  const auto begin = clock_.now();
  // The extra 100ms argument gives the late wake-ups that the comment above describes; opens land
  // at 0 to 1900 ms and none is made at 2000.
  auto connected =
      test_support::run_with_clock(scheduler_, clock_, connect(*client_, std::nullopt), 100ms);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().text(), "v3_pipe_connect_failed:2");
  EXPECT_EQ(server_->opens, 20);
  EXPECT_EQ(elapsed_since(begin), 2s);
}

TEST_F(ClientRoad, ADeadlineCutsTheRetryWindowShortWithTheOpenFailure) {
  server_->open = [](int) -> ClientResult<void> { return common::fail(open_failure(2)); };
  const auto begin = clock_.now();
  // A 500 ms deadline cuts the window short, and the error is still the last open failure, not a
  // timeout text.
  auto connected = finish(connect(*client_, begin + 500ms));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().text(), "v3_pipe_connect_failed:2");
  EXPECT_LT(elapsed_since(begin), 500ms);
}

TEST_F(ClientRoad, OnlyAMissingOrBusyPipeIsRetried) {
  const struct {
    std::uint32_t code;
    int opens_until_failure;
  } cases[] = {{231, 40}, {5, 1}, {53, 1}};
  for (const auto& c : cases) {
    // The server object is shared across the loop, so its counters are reset for each case.
    server_->opens = 0;
    server_->open = [code = c.code](int) -> ClientResult<void> {
      return common::fail(open_failure(code));
    };
    auto connected = finish(connect(*client_, std::nullopt));
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().text(), "v3_pipe_connect_failed:" + std::to_string(c.code));
    EXPECT_EQ(server_->opens, c.opens_until_failure) << c.code;
  }
  // An identity refusal is final as well.
  server_->opens = 0;
  server_->open = [](int) -> ClientResult<void> {
    return common::fail(ClientError(
        common::io_error(common::IoErrorKind::permission_denied, "service_identity_rejected")));
  };
  auto refused = finish(connect(*client_, std::nullopt));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "service_identity_rejected");
  EXPECT_EQ(server_->opens, 1);
}

TEST_F(ClientRoad, APipeThatAppearsIsConnectedAndRechecked) {
  server_->open = [](int attempt) -> ClientResult<void> {
    // Attempt 1 fails with 2 and attempt 2 with 231, both retried; the third open succeeds, one
    // re-check follows and the pipe stays open.
    if (attempt < 3) return common::fail(open_failure(attempt == 1 ? 2 : 231));
    return {};
  };
  auto connected = finish(connect(*client_, std::nullopt));
  ASSERT_TRUE(connected.ok()) << connected.error().text();
  EXPECT_EQ(server_->opens, 3);
  EXPECT_EQ(server_->checks, 1);
  EXPECT_EQ(server_->pipes_alive, 1);
}

TEST_F(ClientRoad, AStuckOpenOrRecheckIsUnverifiedAfterFiveSeconds) {
  // The stuck runner keeps the open it was given without finishing it; only one is handed over,
  // and the connect gives up at 5 s.
  test_support::StuckRunner stuck;
  use_runner(stuck);
  const auto begin = clock_.now();
  auto connected = finish(connect(*client_, std::nullopt));
  ASSERT_FALSE(connected.ok());
  EXPECT_TRUE(connected.error().is_text("pipe_open_unverified"));
  EXPECT_EQ(elapsed_since(begin), 5s);
  EXPECT_EQ(stuck.held.size(), 1u);
}

// A request does not wait out the connect's own limits once its deadline has come.
TEST_F(ClientRoad, ARequestGivesUpAConnectThatOutlastsItsDeadline) {
  test_support::StuckRunner stuck;
  use_runner(stuck);
  const auto begin = clock_.now();
  // The 1 s deadline ends the request well before the 5 s connect limit, with the start-timeout
  // text.
  EXPECT_EQ(text_of(status(begin + 1s)), "verified_v3_start_timeout");
  EXPECT_EQ(elapsed_since(begin), 1s);
}

TEST_F(ClientRoad, AServerThatFailsItsRecheckIsDropped) {
  server_->recheck = [](int) -> ClientResult<void> {
    return common::fail(ClientError(
        common::io_error(common::IoErrorKind::permission_denied, "service_identity_rejected")));
  };
  auto connected = finish(connect(*client_, std::nullopt));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().text(), "service_identity_rejected");
  // The pipe opened before the failed re-check is closed: none stays alive.
  EXPECT_EQ(server_->pipes_alive, 0);
}

// The deadline is looked at before the open, after it and after the re-check; once it has passed,
// nothing more is done and any pipe opened is closed.
TEST_F(ClientRoad, ADeadlinePassedBeforeOrDuringTheOpenClosesThePipe) {
  // Each row moves the clock inside the open or the re-check so the deadline passes at a different
  // point; the opens and checks counts show how far the connect got.
  const struct {
    const char* name;
    Duration open_takes;
    Duration recheck_takes;
    Duration deadline;
    int opens;
    int checks;
  } cases[] = {
      {"passed before the open", 0s, 0s, 0s, 0, 0},
      {"passed during the open", 2s, 0s, 1s, 1, 0},
      {"passed during the re-check", 0s, 2s, 1s, 1, 1},
  };
  for (const auto& c : cases) {
    server_->opens = 0;
    server_->checks = 0;
    // Captured by reference, so each lambda reads the current row and the fixture's clock.
    server_->open = [&](int) -> ClientResult<void> {
      clock_.advance(c.open_takes);
      return {};
    };
    server_->recheck = [&](int) -> ClientResult<void> {
      clock_.advance(c.recheck_takes);
      return {};
    };
    auto connected = finish(connect(*client_, clock_.now() + c.deadline));
    ASSERT_FALSE(connected.ok()) << c.name;
    EXPECT_TRUE(connected.error().is_text("verified_v3_start_timeout")) << c.name;
    EXPECT_EQ(server_->opens, c.opens) << c.name;
    EXPECT_EQ(server_->checks, c.checks) << c.name;
    EXPECT_EQ(server_->pipes_alive, 0) << c.name;
  }
}

TEST_F(ClientRoad, RequestIdsStartAtOneAndKeepRisingAfterFailures) {
  answer_status();
  int recheck_calls = 0;
  server_->recheck = [&](int) -> ClientResult<void> {
    // The second re-check of the first request (after its exchange) fails.
    if (++recheck_calls == 2) {
      return common::fail(ClientError(
          common::io_error(common::IoErrorKind::permission_denied, "service_identity_rejected")));
    }
    return {};
  };
  // Request 1 fails on its second re-check, after the exchange, and its request was still sent to
  // the server.
  EXPECT_EQ(text_of(status()), "service_identity_rejected");
  auto second = status();
  ASSERT_TRUE(second.ok()) << second.error().text();
  // Id 2 follows even though request 1 failed.
  EXPECT_EQ(second->request_id, 2u);
  // A request refused before anything happens takes no id.
  EXPECT_EQ(text_of(status(clock_.now())), "verified_v3_start_timeout");
  EXPECT_EQ(value_of(status()).request_id, 3u);
  // Three requests reached the server, ids 1 to 3; the refused one never did.
  ASSERT_EQ(server_->requests.size(), 3u);
  EXPECT_EQ(server_->requests[0].request_id, 1u);
  EXPECT_EQ(server_->requests[0].protocol, 3u);
  EXPECT_EQ(server_->requests[0].op, Request{Request::Status{}});
  // No pipe is left open, whether the request succeeded or failed.
  EXPECT_EQ(server_->pipes_alive, 0);
}

TEST_F(ClientRoad, TheLargestRequestIdIsNeverSent) {
  answer_status();
  // Starts the counter at UINT64_MAX - 1: that id is sent once, and UINT64_MAX itself is never
  // used.
  client_ = std::make_unique<ServiceClient>(
      u"C:\\x\\zelvor-service.exe",
      ClientSystem{clock_, inline_runner_, std::make_shared<test_support::ScriptedOpener>(server_)},
      18446744073709551614ULL);
  auto last = status();
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_EQ(last->request_id, 18446744073709551614ULL);
  // Once the ids run out, every further request fails without opening a pipe, so opens stays at 1.
  EXPECT_EQ(text_of(status()), "request_id_exhausted");
  EXPECT_EQ(text_of(status()), "request_id_exhausted");
  EXPECT_EQ(server_->opens, 1);
}

TEST_F(ClientRoad, ReplyFramesAreBoundedBeforeTheirBodyIsRead) {
  // A valid reply body for request id 1 without its 4-byte length; each case makes a fresh client,
  // so its first request has id 1.
  const std::string valid = reply_frame({3, 1, kToken, Reply{status_of(kToken)}}).substr(4);
  // Writes the length as 4 little-endian bytes, whatever the body's real size.
  const auto framed = [](std::uint32_t length, const std::string& body) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) {
      out.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    return out + body;
  };
  // Length 0 is rejected, 65536 is accepted, and 65537 is rejected even though the body is
  // complete. A length above the bytes sent is a cut-short frame. 17 nested arrays and an object
  // that is not an envelope are frame faults, while a well-formed reply for id 99 fails later, at
  // validation.
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"length 0", framed(0, valid), "invalid_frame"},
      // A whole reply: a reader that let the length through would accept it.
      {"one byte over the limit", framed(65537, valid + std::string(65537 - valid.size(), ' ')),
       "invalid_frame"},
      {"exactly the limit", framed(65536, valid + std::string(65536 - valid.size(), ' ')), "ok"},
      {"cut short", framed(static_cast<std::uint32_t>(valid.size()), valid.substr(1)),
       "invalid_frame"},
      {"17 nested arrays", test_support::frame_of(std::string(17, '[') + std::string(17, ']')),
       "invalid_frame"},
      {"not an envelope", test_support::frame_of(R"({"protocol":3})"), "invalid_frame"},
      {"another request's id", reply_frame({3, 99, kToken, Reply{status_of(kToken)}}),
       "invalid_v3_response"},
  };
  for (const auto& c : cases) {
    server_->respond = [&](const RequestEnvelope&) -> Answer { return c.bytes; };
    client_ = std::make_unique<ServiceClient>(
        u"C:\\x\\zelvor-service.exe",
        ClientSystem{clock_, inline_runner_,
                     std::make_shared<test_support::ScriptedOpener>(server_)});
    auto result = status();
    EXPECT_EQ(text_of(result), c.expected) << c.name;
    // Frame faults come back as an IoError of kind invalid_data, apart from validation errors.
    if (!result.ok() && c.expected == "invalid_frame") {
      const auto* io = result.error().as<common::IoError>();
      ASSERT_NE(io, nullptr) << c.name;
      EXPECT_EQ(io->kind, common::IoErrorKind::invalid_data);
    }
  }
}

// A request that does not fit a frame is refused before anything is written.
TEST_F(ClientRoad, ARequestTooLargeForAFrameIsNeverWritten) {
  answer_status();
  ManagedRuntimeSpec spec;
  spec.schema = 2;
  // An 8 MiB node name (8388608 bytes) makes the encoded request too large for a frame.
  spec.nodes.push_back(
      ManagedNode{TrojanNode{{std::string(8 * 1024 * 1024, 'n'), "h", 1}, "p", "s"}});
  auto result = send(Request{Request::ApplyManaged{kToken, spec, 5000, std::nullopt}});
  ASSERT_FALSE(result.ok());
  const auto* io = result.error().as<common::IoError>();
  ASSERT_NE(io, nullptr) << result.error().text();
  EXPECT_EQ(io->text, "invalid_frame");
  // The pipe was opened, but nothing was written and the pipe was closed again.
  EXPECT_EQ(server_->opens, 1);
  EXPECT_TRUE(server_->requests.empty());
  EXPECT_EQ(server_->pipes_alive, 0);
}

// The default server never answers, so the exchange ends at the 2 s request time-out and the pipe
// is closed.
TEST_F(ClientRoad, ASilentServiceTimesTheExchangeOut) {
  const auto begin = clock_.now();
  auto result = status();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_text("request_deadline_exceeded_reconcile_status"));
  EXPECT_EQ(elapsed_since(begin), 2s);
  EXPECT_EQ(server_->pipes_alive, 0);
}

// The request's time-out bounds the exchange as a whole, counted from before the write: a write
// that takes 1.5 s of it leaves 0.5 s for the reply, not another 2 s.
TEST_F(ClientRoad, TheTimeOutCountsTheWholeExchangeFromBeforeTheWrite) {
  // The write uses up 1.5 s and no reply ever comes, yet the total is still 2 s.
  server_->respond = [this](const RequestEnvelope&) -> Answer {
    clock_.advance(1500ms);
    return std::nullopt;
  };
  const auto begin = clock_.now();
  auto result = status();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_text("request_deadline_exceeded_reconcile_status"))
      << result.error().text();
  EXPECT_EQ(elapsed_since(begin), 2s);
  EXPECT_EQ(server_->pipes_alive, 0);
}

// The write limit runs on the client's clock, as every other limit does: a server that takes
// nothing fails the write after exactly 2 s of it, however long the machine takes meanwhile.
TEST_F(ClientRoad, AStalledWriteIsCutShortAfterTwoSecondsOfTheClientsClock) {
  // The server never takes the bytes; even with a 10 s request time-out, the write ends at 2 s as
  // a timed_out IoError.
  server_->stall_writes = true;
  const auto begin = clock_.now();
  auto result =
      finish(request(*client_, Request{Request::Status{}}, 10s, std::nullopt, kReplyLimit));
  ASSERT_FALSE(result.ok());
  const auto* io = result.error().as<common::IoError>();
  ASSERT_NE(io, nullptr) << result.error().text();
  EXPECT_EQ(io->text, "request_deadline_exceeded_reconcile_status");
  EXPECT_EQ(io->kind, common::IoErrorKind::timed_out);
  EXPECT_EQ(elapsed_since(begin), 2s);
  EXPECT_EQ(server_->pipes_alive, 0);
}

TEST_F(ClientRoad, AReplyAfterTheDeadlineIsDiscardedExceptForAProbe) {
  const auto deadline = clock_.now() + 1s;
  // The reply arrives at 1.5 s: inside the 2 s time-out but past the 1 s deadline.
  server_->respond = [&](const RequestEnvelope& r) -> Answer {
    // Within the request's 2-second time-out, but past the deadline.
    clock_.advance(1500ms);
    const Reply result = r.op.action() == RequestAction::ProbeNode ? Reply{ProbeResult{12}}
                                                                   : Reply{status_of(kToken)};
    return reply_frame({3, r.request_id, kToken, result});
  };
  // The late status reply is dropped and the start-timeout error returned.
  EXPECT_EQ(text_of(status(deadline)), "verified_v3_start_timeout");

  // A probe with the same late timing keeps its result.
  auto probe = send(Request{Request::ProbeNode{kToken, "a", ProbeTarget::Cloudflare, 100,
                                               ProbePriority::Readiness}},
                    clock_.now() + 1s);
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  EXPECT_EQ(probe->result, Reply{ProbeResult{12}});
}

}  // namespace
}  // namespace managed_v3::client
