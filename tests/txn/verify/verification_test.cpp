// The verification's state machine over the in-memory service manager, scripted pipes and a
// clock moved by hand.
#include "txn/verify/verification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/async/manual_clock.h"
#include "tests/common/checked.h"
#include "tests/common/test_scheduler.h"
#include "tests/managed_v3/client/client_fakes.h"
#include "tests/txn/fake/fake_service_control.h"
#include "txn/sys/win32_error.h"

namespace txn::verify {
namespace {

using namespace std::chrono_literals;
using fake::FakeServiceControl;
using fake::StartOutcome;
using managed_v3::Reply;
using managed_v3::RequestAction;
using managed_v3::RequestEnvelope;
using managed_v3::StateToken;
using test_support::Answer;
using test_support::error_of;
using test_support::reply_frame;
using test_support::value_of;
using Call = FakeServiceControl::Call;

// The name under which install() registers the fake service.
const std::u16string kName = u"zelvor_service";
// The recorded command line at install() is this path wrapped in quotes; the passing case shows
// that the quoted form is accepted.
const std::u16string kExpected = u"C:\\Zelvor\\resources\\zelvor-service.exe";

managed_v3::Status status_of(StateToken token) {
  managed_v3::Status status;
  status.token = std::move(token);
  // The lifecycle reads Stopped, yet the success case passes, so the status reply's lifecycle does
  // not decide the result.
  status.lifecycle = managed_v3::Lifecycle::Stopped;
  return status;
}

// Answers capabilities and status as the service does, for the given instance.
Answer answer(const RequestEnvelope& request, const std::string& instance = "inst-1") {
  // Every reply is framed with protocol 3 and the request's own id, so reply matching is
  // exercised. Capabilities and status share one instance unless a test passes another.
  const StateToken token{instance, 0, 1};
  if (request.op.action() == RequestAction::Capabilities) {
    return reply_frame({3, request.request_id, token, Reply{managed_v3::service_capabilities()}});
  }
  return reply_frame({3, request.request_id, token, Reply{status_of(token)}});
}

// The service's answer with its body padded by white space to `size` bytes.
Answer padded_to(const Answer& frame, std::size_t size) {
  // Drops the answer's 4-byte header, pads the body with spaces and reframes it. For example, a
  // 120-byte body padded to 65536 gains 65416 spaces.
  std::string body = frame->substr(4);
  body.resize(size, ' ');
  return test_support::frame_of(body);
}

class Verification : public testing::Test {
 protected:
  Verification() {
    server_->respond = [](const RequestEnvelope& r) { return answer(r); };
  }

  // Installs the service under the quoted path, starts it through the fake manager and clears the
  // recorded calls, so later counts cover only the verification. The returned reference lets a
  // test change the service while the run is in progress.
  fake::FakeService& install(StartOutcome outcome = StartOutcome::runs, std::uint32_t code = 0) {
    fake::FakeService& service = services_.install(
        kName, FakeServiceControl::record(u"\"C:\\Zelvor\\resources\\zelvor-service.exe\""));
    service.on_start = {outcome, code};
    auto manager = services_.open_manager(sys::kScManagerConnect);
    auto handle = services_.open_service(value_of(manager), kName, sys::kServiceStart);
    EXPECT_TRUE(services_.start(value_of(handle)).ok());
    services_.calls.clear();
    return service;
  }

  // `step`: how far the clock moves whenever the verification waits. A millisecond, so that the
  // time a run ends at is exact: in larger steps a deadline a few milliseconds early would read
  // as the right one.
  ClientResult<void> verify(std::chrono::milliseconds budget = 8000ms,
                            std::chrono::milliseconds step = 1ms) {
    // Taken before the run so that elapsed() measures this run alone.
    begin_ = clock_.now();
    // The scheduler is driven with the clock moving `step` at each wait, so every pause shows as
    // exact clock time.
    auto result = test_support::run_with_clock(
        scheduler_, clock_,
        verify_started_service(
            services_,
            managed_v3::client::ClientSystem{
                clock_, runner_, std::make_shared<test_support::ScriptedOpener>(server_)},
            kExpected, budget),
        step);
    // After every run, successful or not, each service handle has been closed and no pipe is left
    // open.
    EXPECT_EQ(services_.open_handles(), 0u);
    EXPECT_EQ(server_->pipes_alive, 0);
    return result;
  }

  std::string text_of(const ClientResult<void>& result) {
    return result.ok() ? "ok" : result.error().text();
  }
  // Clock time since the latest verify() began.
  common::async::Clock::Duration elapsed() const { return clock_.now() - begin_; }

  FakeServiceControl services_;
  std::shared_ptr<test_support::ScriptedServer> server_ =
      std::make_shared<test_support::ScriptedServer>();
  common::async::ManualClock clock_;
  test_support::InlineRunner runner_;
  test_support::TestScheduler scheduler_;
  common::async::Clock::Instant begin_;
};

TEST_F(Verification, ARunningServiceThatAnswersIsVerified) {
  install();
  ASSERT_EQ(text_of(verify()), "ok");
  ASSERT_EQ(server_->requests.size(), 2u);
  EXPECT_EQ(server_->requests[0].request_id, 1u);
  EXPECT_EQ(server_->requests[0].op.action(), RequestAction::Capabilities);
  EXPECT_EQ(server_->requests[1].request_id, 2u);
  EXPECT_EQ(server_->requests[1].op.action(), RequestAction::Status);
  // Every request gets a freshly proven connection, re-checked before and after its exchange.
  EXPECT_EQ(server_->opens, 2);
  EXPECT_EQ(server_->checks, 4);
}

TEST_F(Verification, AServiceStartPendingForTheWholeBudgetTimesOut) {
  install(StartOutcome::stays_pending);
  const auto result = verify();
  EXPECT_EQ(text_of(result), "verified_v3_start_timeout");
  // The timeout lands exactly on the budget.
  EXPECT_EQ(elapsed(), 8s);
  // About every 100 ms.
  EXPECT_GE(services_.count(Call::query_status), 80u);
  EXPECT_LE(services_.count(Call::query_status), 81u);
  // No pipe is opened while the service is still start-pending.
  EXPECT_EQ(server_->opens, 0);
  const common::IoError io = into_io_error(error_of(result));
  EXPECT_EQ(io.kind, common::IoErrorKind::other);
  // A timeout maps to kind other with no OS code.
  EXPECT_EQ(io.os_error, 0u);
}

// The clock shows each poll's pause exactly: three start-pending answers put the handshake at
// 300 ms.
TEST_F(Verification, TheStartStateIsPolledEvery100ms) {
  // Three pending answers, then running: four queries with three 100 ms pauses between them.
  install().pending_left = 3;
  ASSERT_EQ(text_of(verify()), "ok");
  EXPECT_EQ(elapsed(), 300ms);
  EXPECT_EQ(services_.count(Call::query_status), 4u);
}

TEST_F(Verification, WhyAServiceDidNotComeUpReachesTheEngine) {
  const struct {
    const char* name;
    StartOutcome outcome;
    std::uint32_t code;
    std::string text;
    std::uint32_t os_error;  // what the engine records: a Windows code or 0 with the text
  } cases[] = {
      {"service-specific code", StartOutcome::stops_specific, 1203,
       "startup_service_stopped_specific:1203", 0},
      {"Win32 exit code", StartOutcome::stops_win32, 1067, "startup_service_stopped_win32:1067",
       1067},
      // Exit code 0 would read as "the operation completed successfully": it stays a text.
      {"Win32 exit code 0", StartOutcome::stops_win32, 0, "startup_service_stopped_win32:0", 0},
  };
  for (const auto& c : cases) {
    // The service is reinstalled with each case's outcome before each run.
    install(c.outcome, c.code);
    const auto result = verify();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
    // The error keeps its StartupError type, not only its text.
    EXPECT_NE(result.error().as<managed_v3::client::StartupError>(), nullptr) << c.name;
    const common::IoError io = into_io_error(result.error());
    EXPECT_EQ(io.os_error, c.os_error) << c.name;
    // The engine receives the text only when no Windows code stands for the failure.
    EXPECT_EQ(io.text, c.os_error == 0 ? c.text : "") << c.name;
  }
}

TEST_F(Verification, AServiceManagerThatCannotBeAskedIsAScmQueryFailure) {
  install();
  // The code of the refused open appears both in the text and as the OS error.
  services_.fail(Call::open_service, sys::kErrorAccessDenied);
  auto refused = verify();
  EXPECT_EQ(text_of(refused), "startup_scm_query_failed:5");
  EXPECT_EQ(into_io_error(error_of(refused)).os_error, 5u);

  services_.fail(Call::query_status, 6);
  EXPECT_EQ(text_of(verify()), "startup_scm_query_failed:6");

  // A paused service is not running, and it carries no OS code.
  services_.find(kName)->state = sys::kServicePaused;
  auto paused = verify();
  EXPECT_EQ(text_of(paused), "startup_service_not_running");
  EXPECT_EQ(into_io_error(error_of(paused)).os_error, 0u);
}

TEST_F(Verification, APipeNotCreatedYetIsRetriedUntilItExists) {
  install();
  const auto ready_at = clock_.now() + 3s;
  server_->open = [&](int) -> ClientResult<void> {
    // Opens fail with a code the verification retries until the clock passes ready_at.
    if (clock_.now() < ready_at) return common::fail(test_support::open_failure(2));
    return {};
  };
  ASSERT_EQ(text_of(verify()), "ok");
  EXPECT_GE(elapsed(), 3s);
  // The capabilities request that found no pipe took id 1; the later ones rose from there.
  ASSERT_EQ(server_->requests.size(), 2u);
  // The failed capability attempts consumed ids, so the first answered request has an id greater
  // than 1.
  EXPECT_GT(server_->requests[0].request_id, 1u);
  EXPECT_EQ(server_->requests[1].request_id, server_->requests[0].request_id + 1);
}

TEST_F(Verification, APipeThatNeverAppearsEndsAtTheDeadline) {
  install();
  // Every open fails with a code treated as retryable, so the run lasts until the deadline.
  server_->open = [](int) -> ClientResult<void> {
    return common::fail(test_support::open_failure(231));
  };
  EXPECT_EQ(text_of(verify()), "verified_v3_start_timeout");
  EXPECT_LE(elapsed(), 8s);
  // A refused open is not retried.
  server_->open = [](int) -> ClientResult<void> {
    return common::fail(test_support::open_failure(5));
  };
  // Reset so that the count covers only the next run, which must stop after its first open.
  server_->opens = 0;
  EXPECT_EQ(text_of(verify()), "v3_pipe_connect_failed:5");
  EXPECT_EQ(server_->opens, 1);
}

// A service that stops while its pipe is awaited is reported as stopped, also when the wait for the
// pipe took the budget up to its last poll interval.
TEST_F(Verification, AServiceThatStopsWhileItsPipeIsAwaitedReportsWhy) {
  fake::FakeService& service = install();
  server_->open = [&](int attempt) -> ClientResult<void> {
    // The fifth attempt stops the service with a service-specific exit code, so the next status
    // poll sees a stopped service rather than a missing pipe.
    if (attempt == 5) {
      service.state = sys::kServiceStopped;
      service.process_id = 0;
      service.win32_exit_code = sys::kErrorServiceSpecificError;
      service.specific_exit_code = 1203;
    }
    return common::fail(test_support::open_failure(2));
  };
  EXPECT_EQ(text_of(verify(2000ms)), "startup_service_stopped_specific:1203");
}

TEST_F(Verification, RequestIdsKeepRisingAcrossRetries) {
  install();
  // The status connection finds the pipe busy once: the handshake starts over.
  server_->open = [&](int attempt) -> ClientResult<void> {
    // Attempts 2 to 41, forty in all, fail; the first and the 42nd onward succeed.
    if (attempt >= 2 && attempt < 2 + 40) return common::fail(test_support::open_failure(231));
    return {};
  };
  ASSERT_EQ(text_of(verify()), "ok");
  ASSERT_EQ(server_->requests.size(), 3u);
  EXPECT_EQ(server_->requests[0].request_id, 1u);  // capabilities
  EXPECT_EQ(server_->requests[1].request_id, 3u);  // capabilities again; 2 went unanswered
  EXPECT_EQ(server_->requests[2].request_id, 4u);  // status
}

TEST_F(Verification, AnotherServiceInstanceInTheStatusReplyIsRefused) {
  install();
  // The instance in the token decides the outcome, whether the status body is a status or an
  // error.
  for (const bool error_reply : {false, true}) {
    server_->respond = [&](const RequestEnvelope& r) -> Answer {
      if (r.op.action() == RequestAction::Capabilities) return answer(r, "inst-1");
      if (error_reply) {
        return reply_frame({3, r.request_id, StateToken{"inst-2", 0, 1},
                            Reply{managed_v3::ErrorCode::StaleOperation}});
      }
      return answer(r, "inst-2");
    };
    EXPECT_EQ(text_of(verify()), "service_instance_changed_reconcile_status");
  }
}

TEST_F(Verification, RefusalsAndWrongRepliesFromTheService) {
  install();
  const struct {
    const char* name;
    test_support::Responder respond;
    std::string expected;
  } cases[] = {
      {"capabilities refused",
       [](const RequestEnvelope& r) -> Answer {
         return reply_frame({3, r.request_id, StateToken{"i", 0, 1},
                             Reply{managed_v3::ErrorCode::ClientIdentityRejected}});
       },
       "service_rejected:ClientIdentityRejected"},
      {"status refused",
       [](const RequestEnvelope& r) -> Answer {
         if (r.op.action() == RequestAction::Capabilities) return answer(r, "i");
         return reply_frame(
             {3, r.request_id, StateToken{"i", 0, 1}, Reply{managed_v3::ErrorCode::Busy}});
       },
       "service_rejected:Busy"},
      {"done for capabilities",
       [](const RequestEnvelope& r) -> Answer {
         return reply_frame({3, r.request_id, StateToken{"i", 0, 1}, Reply{Reply::Done{}}});
       },
       "unexpected_v3_response"},
      {"capabilities for status",
       [](const RequestEnvelope& r) -> Answer {
         return reply_frame(
             {3, r.request_id, StateToken{"i", 0, 1}, Reply{managed_v3::service_capabilities()}});
       },
       "unexpected_v3_response"},
      {"an old service",
       [](const RequestEnvelope& r) -> Answer {
         auto capabilities = managed_v3::service_capabilities();
         capabilities.schema = 1;
         return reply_frame({3, r.request_id, StateToken{"i", 0, 1}, Reply{capabilities}});
       },
       "verified_v3_capabilities_required"},
      {"replies of exactly 64 KiB",
       [](const RequestEnvelope& r) -> Answer { return padded_to(answer(r), 65536); }, "ok"},
      {"a reply one byte over 64 KiB",
       [](const RequestEnvelope& r) -> Answer { return padded_to(answer(r), 65537); },
       "invalid_frame"},
  };
  for (const auto& c : cases) {
    server_->respond = c.respond;
    const auto result = verify();
    EXPECT_EQ(text_of(result), c.expected) << c.name;
  }
  // A refused capabilities request keeps its CapabilityRefusal type.
  server_->respond = cases[0].respond;
  EXPECT_NE(error_of(verify()).as<managed_v3::client::CapabilityRefusal>(), nullptr);
}

TEST_F(Verification, AHandshakeThatEndsAfterTheDeadlineIsATimeout) {
  install();
  server_->respond = [&](const RequestEnvelope& r) -> Answer {
    // Each answer takes 1.5 s: within a request's 2 s, but the status lands past the deadline.
    clock_.advance(1500ms);
    return answer(r);
  };
  EXPECT_EQ(text_of(verify(2500ms)), "verified_v3_start_timeout");
  ASSERT_EQ(server_->requests.size(), 2u);
}

// Each request has 2 s of its own, however much of the budget is left.
TEST_F(Verification, ASilentServiceFailsTheRequestAfterItsTwoSeconds) {
  install();
  // An empty Answer means the service never replies.
  server_->respond = [](const RequestEnvelope&) { return Answer(); };
  EXPECT_EQ(text_of(verify()), "request_deadline_exceeded_reconcile_status");
  // With 8 s of budget, the request's own 2 s limit ends the run first.
  EXPECT_EQ(elapsed(), 2s);
}

TEST_F(Verification, ASilentServiceIsCutOffAtTheDeadline) {
  install();
  server_->respond = [](const RequestEnvelope&) { return Answer(); };
  // A budget shorter than the request's 2 s cuts the run at exactly 1.5 s and reports a start
  // timeout.
  EXPECT_EQ(text_of(verify(1500ms)), "verified_v3_start_timeout");
  EXPECT_EQ(elapsed(), 1500ms);
}

}  // namespace
}  // namespace txn::verify
