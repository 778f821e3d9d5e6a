/*
 * Tests the service's run loop against a pipe server double and a status reporter that records
 * each report, then the fixed status reports, the control decisions and the service main's steps.
 * `run` builds a one-thread runtime, a stop channel and a `FakeServer`, lets a case configure the
 * server, optionally queues a stop, and drives `run_service` through `guarded_run`, which races it
 * against a long sleep. The outcome, the reports and the server's shutdown calls are then checked
 * against what each case expects. `serve` is exercised separately through `FakeServiceMain`, whose
 * registration, reports and run outcome each case sets.
 */
#include "bin/service/service_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/async/clock.h"
#include "common/async/runtime.h"
#include "common/async/select.h"
#include "tests/common/checked.h"

namespace {

using common::async::Awaitable;
using common::async::Event;
using managed_v3::server::ListenerError;
using managed_v3::server::StartupStage;
using service::PipeServer;
using service::RunOutcome;
using service::StatusReport;

// Records every report; only a report whose state is running can fail, returning
// `fail_running_with`, and zero means success.
class RecordingStatus final : public service::StatusReporter {
 public:
  std::uint32_t fail_running_with = 0;
  std::vector<StatusReport> reports;
  std::uint32_t report(const StatusReport& r) override {
    reports.push_back(r);
    // With `fail_running` set to 5 the run must end with "service_startup_stage:1103" and a single
    // shutdown call with `retry_failed` false.
    return r.current_state == service::kStateRunning ? fail_running_with : 0;
  }
};

// A pipe server double whose listener ends as the test chooses.
class FakeServer final : public PipeServer {
 public:
  // `on_shutdown` keeps the listener alive until `shutdown_listener` sets the stop event; the
  // other three end at once with success, an I/O error or a thrown exception.
  enum class ListenerEnd { on_shutdown, by_itself_ok, by_itself_error, by_itself_panic };

  // The stop event is shared so that the spawned listener task holds its own reference to it.
  explicit FakeServer(common::async::Executor ex) : ex_(ex), stop_(std::make_shared<Event>(ex)) {}

  std::optional<ListenerError> start_error;
  std::optional<ListenerError> shutdown_error;
  ListenerEnd end = ListenerEnd::on_shutdown;
  // The shutdown cases expect {true} after a stop, {false} when the listener or the running report
  // ended the run, and {} when start-up failed.
  std::vector<bool> shutdown_calls;  // retry_failed of each call

  Awaitable<common::Result<ListenerTask, ListenerError>> start_server() override {
    // A start error returns before any listener exists, so no shutdown call follows and
    // `shutdown_calls` stays empty.
    if (start_error) co_return common::fail(*start_error);
    // Copied before the spawn so the listener task reads neither `stop_` nor `end` through the
    // server.
    auto stop = stop_;
    auto how = end;
    auto task = ListenerTask::spawn(
        ex_,
        [stop, how]() -> Awaitable<ListenerOutcome> {
          switch (how) {
            case ListenerEnd::by_itself_ok:
              co_return ListenerOutcome{};
            case ListenerEnd::by_itself_error:
              co_return common::fail(ListenerError::io(
                  common::io_error(common::IoErrorKind::broken_pipe, "pipe_accept_failed")));
            case ListenerEnd::by_itself_panic:
              throw std::runtime_error("listener bug");
            case ListenerEnd::on_shutdown:
              break;
          }
          // Only `shutdown_listener` sets this event, so an `on_shutdown` listener needs a
          // shutdown call before the run can end.
          co_await stop->wait();
          co_return ListenerOutcome{};
        }(),
        "listener");
    // Let a listener that ends at once finish before the caller looks at it.
    co_await boost::asio::post(ex_, common::async::use_awaitable);
    co_return task;
  }

  Awaitable<ListenerOutcome> shutdown_listener(bool retry_failed) override {
    shutdown_calls.push_back(retry_failed);
    // The event is set before the error is returned, so the listener ends even when the shutdown
    // itself reports failure.
    stop_->set();
    if (shutdown_error) co_return common::fail(*shutdown_error);
    co_return ListenerOutcome{};
  }

 private:
  common::async::Executor ex_;
  std::shared_ptr<Event> stop_;
};

// A run that waits for ever (a listener never told to stop) fails its test instead of hanging the
// program: the limit is a hang guard that no machine reaches.
constexpr std::chrono::seconds kHangGuard{30};

// Selects between the run and a `kHangGuard` sleep; it returns nullopt when the sleep wins (index
// 1) or the select gives nothing.
Awaitable<std::optional<RunOutcome>> guarded_run(service::StatusReporter& status,
                                                 common::async::StopChannel::Receiver& stop,
                                                 PipeServer& server) {
  common::async::SystemClock clock;
  auto running = service::run_service(status, stop, server);
  auto guard = clock.sleep(kHangGuard);
  auto raced = co_await common::async::select(std::move(running), std::move(guard));
  if (!raced || raced->index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(*raced));
}

// Holds copies of what the test inspects, because the server and the runtime are locals of `run`
// and end with it.
struct Run {
  RunOutcome outcome;
  RecordingStatus status;
  std::vector<bool> shutdown_calls;
};

// Runs run_service with a configured server; stop_after_start sends a stop once running.
template <class Configure>
Run run(Configure configure, bool send_stop, std::uint32_t fail_running = 0) {
  common::async::Runtime runtime(1);
  auto [sender, receiver] = common::async::StopChannel::create();
  // The receiver is bound to the runtime's executor before the run starts waiting on it.
  receiver.bind(runtime.executor());
  FakeServer server(runtime.executor());
  configure(server);
  RecordingStatus status;
  status.fail_running_with = fail_running;
  // The stop is queued before the run starts, so it is already pending when `run_service` first
  // looks at the channel.
  if (send_stop) sender.try_send();
  auto result = test_support::value_of(runtime.block_on(guarded_run(status, receiver, server)));
  if (!result) {
    ADD_FAILURE() << "run_service did not end within " << kHangGuard.count() << " s";
    // Throwing ends the test here instead of reading an empty optional below.
    throw std::runtime_error("run_service did not end");
  }
  return Run{std::move(*result), status, server.shutdown_calls};
}

// A stop gives an ok outcome after exactly one report, the running one, and `stopped_report` turns
// that outcome into zero exit codes.
TEST(RunService, StopEndsCleanlyWithBothExitCodesZero) {
  auto r = run([](FakeServer&) {}, true);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.shutdown_calls, std::vector<bool>{true});
  EXPECT_EQ(r.status.reports.size(), 1u);
  EXPECT_EQ(r.status.reports[0], service::running_report());
  auto stopped = service::stopped_report(r.outcome);
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(stopped.service_specific_exit_code, 0u);
}

// The stop is sent twice from another thread after 50 ms; only one shutdown call may follow.
TEST(RunService, StopFromTheControlThreadWhileWaiting) {
  common::async::Runtime runtime(1);
  auto [sender, receiver] = common::async::StopChannel::create();
  receiver.bind(runtime.executor());
  FakeServer server(runtime.executor());
  RecordingStatus status;
  std::thread control([&sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sender.try_send();
    sender.try_send();
  });
  auto result = runtime.block_on(guarded_run(status, receiver, server));
  control.join();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << "run_service did not end within " << kHangGuard.count() << " s";
  EXPECT_TRUE((*result)->ok());
  EXPECT_EQ(server.shutdown_calls, std::vector<bool>{true});
}

// Releasing the sender closes the channel, and the run must treat that as a stop and end ok.
TEST(RunService, ClosedStopChannelMeansStop) {
  common::async::Runtime runtime(1);
  auto [sender, receiver] = common::async::StopChannel::create();
  receiver.bind(runtime.executor());
  FakeServer server(runtime.executor());
  RecordingStatus status;
  sender.release();
  auto result = runtime.block_on(guarded_run(status, receiver, server));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << "run_service did not end within " << kHangGuard.count() << " s";
  EXPECT_TRUE((*result)->ok());
}

// `text` is the expected error text, `specific_code` the expected service-specific exit code, and
// `shutdown_calls` the expected `retry_failed` flags.
struct OutcomeCase {
  const char* name;
  std::function<void(FakeServer&)> configure;
  bool send_stop;
  std::uint32_t fail_running;
  std::string text;
  std::uint32_t specific_code;
  std::vector<bool> shutdown_calls;
};

// Start-up errors carry their stage number into the specific code, a failed running report gives
// 1103, and the listener cases give 1. When the listener has already ended, a queued stop still
// yields a failure and a shutdown with `retry_failed` false.
TEST(RunService, FailuresMapToTheirTextsAndExitCodes) {
  const auto stage = [](StartupStage s) {
    return ListenerError::io(managed_v3::server::startup_failure(s));
  };
  const std::vector<OutcomeCase> cases = {
      {"start-up step Pipe fails",
       [&](FakeServer& s) { s.start_error = stage(StartupStage::Pipe); },
       false,
       0,
       "IO error: managed_v3_startup_stage:1205",
       1205,
       {}},
      {"start-up step QueryAccess fails",
       [&](FakeServer& s) { s.start_error = stage(StartupStage::QueryAccess); },
       false,
       0,
       "IO error: managed_v3_startup_stage:1201",
       1201,
       {}},
      {"start-up step AlreadyInitialized fails",
       [&](FakeServer& s) { s.start_error = stage(StartupStage::AlreadyInitialized); },
       false,
       0,
       "IO error: managed_v3_startup_stage:1206",
       1206,
       {}},
      {"running report fails",
       [](FakeServer&) {},
       false,
       5,
       "service_startup_stage:1103",
       1103,
       {false}},
      {"listener ends by itself",
       [](FakeServer& s) { s.end = FakeServer::ListenerEnd::by_itself_ok; },
       false,
       0,
       "managed_listener_exited_unexpectedly",
       1,
       {false}},
      {"listener fails",
       [](FakeServer& s) { s.end = FakeServer::ListenerEnd::by_itself_error; },
       false,
       0,
       "IO error: pipe_accept_failed",
       1,
       {false}},
      {"listener panics",
       [](FakeServer& s) { s.end = FakeServer::ListenerEnd::by_itself_panic; },
       false,
       0,
       "task listener panicked",
       1,
       {false}},
      {"runtime shutdown fails on stop",
       [](FakeServer& s) { s.shutdown_error = ListenerError::unavailable(); },
       true,
       0,
       "Configuration error: managed_v3_unavailable",
       1,
       {true}},
      {"listener ended first although a stop waits",
       [](FakeServer& s) { s.end = FakeServer::ListenerEnd::by_itself_ok; },
       true,
       0,
       "managed_listener_exited_unexpectedly",
       1,
       {false}},
  };
  for (const auto& c : cases) {
    auto r = run(c.configure, c.send_stop, c.fail_running);
    ASSERT_FALSE(r.outcome.ok()) << c.name;
    EXPECT_EQ(r.outcome.error().text(), c.text) << c.name;
    auto stopped = service::stopped_report(r.outcome);
    EXPECT_EQ(stopped.current_state, service::kStateStopped) << c.name;
    // Every failure carries the same win32 exit code, so only the service-specific code tells the
    // cases apart.
    EXPECT_EQ(stopped.win32_exit_code, 1066u) << c.name;
    EXPECT_EQ(stopped.service_specific_exit_code, c.specific_code) << c.name;
    EXPECT_EQ(r.shutdown_calls, c.shutdown_calls) << c.name;
  }
}

// A clean outcome stops with both exit codes zero, and the running report accepts only one
// control.
TEST(ServiceReports, MatchTheFixedTable) {
  const auto pending = service::start_pending_report();
  EXPECT_EQ(pending.service_type, 0x10u);
  EXPECT_EQ(pending.current_state, 2u);
  EXPECT_EQ(pending.controls_accepted, 0u);
  EXPECT_EQ(pending.checkpoint, 1u);
  EXPECT_EQ(pending.wait_hint, 15000u);
  const auto running = service::running_report();
  EXPECT_EQ(running.current_state, 4u);
  EXPECT_EQ(running.controls_accepted, 1u);
  EXPECT_EQ(running.checkpoint, 0u);
  EXPECT_EQ(running.wait_hint, 0u);
  const auto stopped = service::stopped_report(service::RunOutcome{});
  EXPECT_EQ(stopped.service_type, 0x10u);
  EXPECT_EQ(stopped.current_state, 1u);
  EXPECT_EQ(stopped.controls_accepted, 0u);
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(stopped.service_specific_exit_code, 0u);
  // Each service stage code from 1101 to 1103 passes through unchanged as the specific exit code.
  for (std::uint32_t code : {1101u, 1102u, 1103u}) {
    auto stopped =
        service::stopped_report(common::fail(service::RunError(service::ServiceStage{code})));
    EXPECT_EQ(stopped.win32_exit_code, 1066u);
    EXPECT_EQ(stopped.service_specific_exit_code, code);
  }
  auto glue =
      service::stopped_report(common::fail(service::RunError(service::ControlGlueError{6})));
  // A control glue error maps to the catch-all specific code 1.
  EXPECT_EQ(glue.service_specific_exit_code, 1u);
  // An I/O listener error without a start-up stage is "any other error".
  auto plain = service::stopped_report(common::fail(
      service::RunError(ListenerError::io(common::io_error(common::IoErrorKind::other, "x")))));
  EXPECT_EQ(plain.service_specific_exit_code, 1u);
}

TEST(ServiceStage, TextAndDebugForms) {
  EXPECT_EQ(service::ServiceStage{1102}.text(), "service_startup_stage:1102");
  EXPECT_EQ(service::ServiceStage{1102}.debug(), "ServiceStage(1102)");
  EXPECT_EQ(managed_v3::server::text(StartupStage::Pipe), "managed_v3_startup_stage:1205");
  EXPECT_EQ(managed_v3::server::debug_name(StartupStage::DiagnosticLog), "DiagnosticLog");
}

// Only controls 1 and 4 are answered with 0, and only 1 asks for a stop; every other value, up to
// 0xFFFFFFFF, is answered with 120.
TEST(HandleControl, AnswersStopAndInterrogateOnly) {
  struct Row {
    std::uint32_t control;
    bool stop;
    std::uint32_t answer;
  };
  const Row rows[] = {{1, true, 0},       {4, false, 0},           {2, false, 120},
                      {3, false, 120},    {5, false, 120},         {15, false, 120},
                      {0x0D, false, 120}, {0xFFFFFFFF, false, 120}};
  for (const auto& row : rows) {
    auto d = service::decide_control(row.control);
    EXPECT_EQ(d.send_stop, row.stop) << row.control;
    EXPECT_EQ(d.answer, row.answer) << row.control;
  }
}

}  // namespace

namespace {

// The service main's steps: the registration, each report and the run fail as a case says.
class FakeServiceMain final : public service::ServiceMainSteps {
 public:
  // When set, registration fails with this code before any reporter is handed out, so no report is
  // made.
  std::optional<std::uint32_t> registration_error;
  // Compared with each report's state; the matching report returns `report_error` instead of 0.
  std::optional<std::uint32_t> fail_state;  // the state whose report fails
  std::uint32_t report_error = 6;
  // Returned as is by `run`, so a case decides the run's outcome without any server.
  RunOutcome run_outcome;
  bool ran = false;
  std::vector<StatusReport> reports;

  common::Result<service::StatusReporter*, std::uint32_t> register_handler() override {
    if (registration_error) return common::fail(*registration_error);
    return &reporter_;
  }
  RunOutcome run(service::StatusReporter&) override {
    ran = true;
    return run_outcome;
  }

 private:
  // Writes each report into the owning fake, so the test sees the reports made through the
  // reporter that `register_handler` handed out.
  class Reporter final : public service::StatusReporter {
   public:
    explicit Reporter(FakeServiceMain& owner) : owner_(owner) {}
    std::uint32_t report(const StatusReport& r) override {
      owner_.reports.push_back(r);
      return owner_.fail_state == r.current_state ? owner_.report_error : 0;
    }

   private:
    FakeServiceMain& owner_;
  };
  // Initialized with a reference to the enclosing object, so reports go to this object's fields.
  Reporter reporter_{*this};
};

// Builds an expected stopped report from its two exit codes, leaving the other fields at their
// defaults.
StatusReport stopped_with(std::uint32_t win32, std::uint32_t specific) {
  StatusReport r;
  r.current_state = service::kStateStopped;
  r.win32_exit_code = win32;
  r.service_specific_exit_code = specific;
  return r;
}

struct ServeCase {
  std::string name;
  std::function<void(FakeServiceMain&)> configure;
  std::vector<StatusReport> reports;
  bool runs;
  std::string failure;  // empty for a clean run
};

class Serve : public testing::TestWithParam<ServeCase> {};

// The report sequence must match exactly, with no extra or missing report, and `ran` shows whether
// `serve` reached the run step.
TEST_P(Serve, ReportsAndOutcome) {
  FakeServiceMain steps;
  GetParam().configure(steps);
  const RunOutcome outcome = service::serve(steps);
  EXPECT_EQ(steps.reports, GetParam().reports);
  EXPECT_EQ(steps.ran, GetParam().runs);
  if (GetParam().failure.empty()) {
    EXPECT_TRUE(outcome.ok());
  } else {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text(), GetParam().failure);
  }
}

// A failed start-pending report skips the run and stops with 1101. A failed stopped report after a
// clean run turns the outcome into a control-call failure carrying `report_error`, 6 unless a case
// changes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Serve,
    testing::Values(ServeCase{"Clean",
                              [](FakeServiceMain&) {},
                              {service::start_pending_report(), stopped_with(0, 0)},
                              true,
                              ""},
                    ServeCase{"RegistrationFailsWithoutAnyReport",
                              [](FakeServiceMain& s) { s.registration_error = 5; },
                              {},
                              false,
                              "service control call failed (os error 5)"},
                    ServeCase{
                        "StartPendingReportFails",
                        [](FakeServiceMain& s) { s.fail_state = service::kStateStartPending; },
                        {service::start_pending_report(), stopped_with(1066, 1101)},
                        false,
                        "service_startup_stage:1101"},
                    ServeCase{"RunTimeCannotBeBuilt",
                              [](FakeServiceMain& s) {
                                // A run that cannot build its runtime is still reported as
                                // stopped, with specific code 1102.
                                s.run_outcome = common::fail(service::RunError(
                                    service::ServiceStage{service::ServiceStage::kRunTime}));
                              },
                              {service::start_pending_report(), stopped_with(1066, 1102)},
                              true,
                              "service_startup_stage:1102"},
                    ServeCase{"StoppedReportFailsAfterACleanRun",
                              [](FakeServiceMain& s) { s.fail_state = service::kStateStopped; },
                              {service::start_pending_report(), stopped_with(0, 0)},
                              true,
                              "service control call failed (os error 6)"},
                    ServeCase{"StoppedReportFailureReplacesTheRunsError",
                              [](FakeServiceMain& s) {
                                // The stopped report still carries the run's error (1066, 1), but
                                // the outcome returned is the report's failure with code 87.
                                s.fail_state = service::kStateStopped;
                                s.report_error = 87;
                                s.run_outcome = common::fail(service::RunError::message("boom"));
                              },
                              {service::start_pending_report(), stopped_with(1066, 1)},
                              true,
                              "service control call failed (os error 87)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
