// The engine's service steps over the in-memory service manager and a scripted verification.
#include "txn/engine/service_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/txn/fake/fake_system.h"
#include "tests/txn/scm/scm_test_support.h"
#include "txn/scm/service_run.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using namespace std::chrono_literals;
using fake::FakeServiceControl;
using Call = FakeServiceControl::Call;

// Name under which every test installs the service; the steps are called without a name, so this
// is the entry they act on.
const std::u16string kName = u"zelvor_service";
using test_support::outcome;

// Desired configuration for an install under C:\Zelvor with only the start type changed; below,
// "demand" is stored by the fake as start type 3.
model::ScmConfig desired(std::string start_type = "auto") {
  model::ScmConfig config = model::desired_scm_config("C:\\Zelvor");
  config.start_type = std::move(start_type);
  return config;
}

// Binary path the verification step is expected to be handed unchanged.
const sys::Path kServiceExe = u"C:\\Zelvor\\resources\\zelvor-service.exe";

// Every member refers into fake_, so the services, clock and verifier the tests inspect are the
// ones system_ acts on; fake_ must stay declared first, since members are initialized in
// declaration order.
class ServiceSteps : public testing::Test {
 protected:
  fake::FakeSystem fake_;
  sys::System system_ = fake_.system();
  FakeServiceControl& services_ = fake_.services;
  fake::FakeClock& clock_ = fake_.clock;
  fake::FakeServiceVerifier& verifier_ = fake_.service_verifier;
};

// A service already running needs no wait: the verifier is called once, with the 8-second budget,
// and the fake clock never moves.
TEST_F(ServiceSteps, ARunningServiceIsVerifiedAtOnce) {
  services_.install_running(kName, FakeServiceControl::record(u"x"));
  ASSERT_EQ(outcome(start_and_verify_service(system_, kServiceExe)), "ok");
  ASSERT_EQ(verifier_.calls.size(), 1u);
  EXPECT_EQ(verifier_.calls[0].expected_binary, kServiceExe);
  EXPECT_EQ(verifier_.calls[0].budget, std::chrono::seconds(8));
  EXPECT_EQ(clock_.now(), sys::Clock::Instant{});
}

// A failed start comes back with its Windows code and the verifier is never called; once the start
// works, the verifier's own failure text is returned as it is.
TEST_F(ServiceSteps, AFailedStartIsReturnedUnchangedAndNothingIsVerified) {
  // Nothing is installed yet, so the start's own error is the answer.
  EXPECT_EQ(outcome(start_and_verify_service(system_, kServiceExe)), "os:1060");
  services_.install(kName, FakeServiceControl::record(u"x"));
  services_.fail(Call::start, sys::kErrorAccessDenied);
  EXPECT_EQ(outcome(start_and_verify_service(system_, kServiceExe)), "os:5");
  EXPECT_TRUE(verifier_.calls.empty());

  // The verifier's failure is returned word for word, not wrapped or mapped.
  verifier_.result = common::fail(
      common::io_error(common::IoErrorKind::other, "startup_service_stopped_specific:1203"));
  EXPECT_EQ(outcome(start_and_verify_service(system_, kServiceExe)),
            "startup_service_stopped_specific:1203");
}

// With start set to false the configuration is applied but no start is issued; with true the step
// waits for running.
TEST_F(ServiceSteps, EnsureServiceAppliesAndStartsOnlyWhenAsked) {
  ASSERT_EQ(outcome(ensure_service(system_, desired(), false)), "ok");
  EXPECT_EQ(services_.find(kName)->state, sys::kServiceStopped);
  EXPECT_EQ(services_.count(Call::start), 0u);

  // Five status queries still see start-pending, so the wait costs 5 × 100 ms = 500 ms on the fake
  // clock.
  services_.find(kName)->start_pending_polls = 5;
  ASSERT_EQ(outcome(ensure_service(system_, desired("demand"), true)), "ok");
  EXPECT_EQ(services_.find(kName)->state, sys::kServiceRunning);
  EXPECT_EQ(services_.find(kName)->config.start_type, 3u);
  EXPECT_EQ(clock_.now() - sys::Clock::Instant{}, 500ms);

  // A configuration that cannot be given is the step's failure, and the service is not started.
  services_.find(kName)->state = sys::kServiceStopped;
  // Applying the configuration fails, so the start count taken before the call must not grow.
  services_.fail(Call::change_description, sys::kErrorAccessDenied);
  const std::size_t starts = services_.count(Call::start);
  EXPECT_EQ(outcome(ensure_service(system_, desired(), true)), "os:5");
  EXPECT_EQ(services_.count(Call::start), starts);

  // A service that never comes up is the running wait's time-out after 30 seconds.
  services_.install(kName, FakeServiceControl::record(u"x")).on_start = {
      fake::StartOutcome::stops_win32, 1067};
  // The service stops with code 1067 on every start, yet the outcome is the running wait's
  // time-out, after exactly 30 s.
  const auto waiting = clock_.now();
  EXPECT_EQ(outcome(ensure_service(system_, desired(), true)), "service start timeout");
  EXPECT_EQ(clock_.now() - waiting, 30s);
}

// With no desired configuration the step removes the service; when nothing is installed that is
// already done and succeeds.
TEST_F(ServiceSteps, RestoringAbsenceFailsWhileTheDeletionIsPending) {
  EXPECT_EQ(outcome(ensure_service(system_, std::nullopt, false)), "ok");
  services_.install(kName, FakeServiceControl::record(u"x"));
  // A handle held open keeps the deletion pending, so the step fails with 1072 and nothing is
  // started.
  services_.hold_open(kName);
  EXPECT_EQ(outcome(ensure_service(system_, std::nullopt, true)), "os:1072");
  EXPECT_EQ(services_.count(Call::start), 0u);
  services_.release(kName);
  // Once the handle is released the pending deletion completes and the service is gone.
  EXPECT_EQ(services_.find(kName), nullptr);
}

// query_service_stable reads once and does not wait: no service gives an empty result, stopped and
// running are answered, and any pending or paused state is refused.
TEST_F(ServiceSteps, QueryServiceStableRefusesAServiceInTheMiddleOfAChange) {
  auto none = query_service_stable(system_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto& service = services_.install(kName, FakeServiceControl::record(u"\"C:\\x\\y.exe\""));
  auto stopped = query_service_stable(system_);
  ASSERT_TRUE(stopped.ok() && stopped->has_value());
  EXPECT_EQ((*stopped)->state, scm::ServiceRunState::stopped);
  // The binary path comes back exactly as stored, quotes included.
  EXPECT_EQ((*stopped)->config.binary_path, "\"C:\\x\\y.exe\"");

  for (const std::uint32_t state :
       {sys::kServiceStartPending, sys::kServiceStopPending, sys::kServiceContinuePending,
        sys::kServicePausePending, sys::kServicePaused}) {
    // pending_left and stays_pending are set so that the state could not settle during the call.
    service.state = state;
    service.on_start.outcome = fake::StartOutcome::stays_pending;
    service.pending_left = 1000;
    EXPECT_EQ(outcome(query_service_stable(system_)), "service state is changing");
  }
  service.state = sys::kServiceRunning;
  auto running = query_service_stable(system_);
  ASSERT_TRUE(running.ok() && running->has_value());
  EXPECT_EQ((*running)->state, scm::ServiceRunState::running);
}

// query_service_settled polls while the state is changing and answers with the final state, or
// fails after 30 s when it never settles.
TEST_F(ServiceSteps, QueryServiceSettledWaitsUpToThirtySecondsForAChangeToEnd) {
  // How the service is found, and what the wait answers after how long.
  struct Case {
    const char* what;
    std::uint32_t state;
    int polls_pending;  // status queries that still see the state; -1: it never settles
    fake::StartOutcome on_start;
    std::string outcome;
    std::optional<scm::ServiceRunState> settled;
    sys::Clock::Duration waited;
  };
  const Case cases[] = {
      {"stopped", sys::kServiceStopped, 0, fake::StartOutcome::runs, "ok",
       scm::ServiceRunState::stopped, 0ms},
      {"running", sys::kServiceRunning, 0, fake::StartOutcome::runs, "ok",
       scm::ServiceRunState::running, 0ms},
      {"stopping for three more queries", sys::kServiceStopPending, 3, fake::StartOutcome::runs,
       "ok", scm::ServiceRunState::stopped, 300ms},
      {"starting for four more queries", sys::kServiceStartPending, 4, fake::StartOutcome::runs,
       "ok", scm::ServiceRunState::running, 400ms},
      {"starting, then stopping on its own", sys::kServiceStartPending, 2,
       fake::StartOutcome::stops_specific, "ok", scm::ServiceRunState::stopped, 200ms},
      {"stopping for ever", sys::kServiceStopPending, -1, fake::StartOutcome::runs,
       "service state is changing/other", std::nullopt, 30s},
      {"starting for ever", sys::kServiceStartPending, 0, fake::StartOutcome::stays_pending,
       "service state is changing/other", std::nullopt, 30s},
      {"pausing", sys::kServicePausePending, 0, fake::StartOutcome::runs,
       "service state is changing/other", std::nullopt, 30s},
      {"paused", sys::kServicePaused, 0, fake::StartOutcome::runs,
       "service state is changing/other", std::nullopt, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::FakeSystem local;
    sys::System system = local.system();
    auto& service = local.services.install(kName, FakeServiceControl::record(u"x"));
    service.state = c.state;
    // Only a stopped service is given process id 0; every other state gets a running process.
    service.process_id = c.state == sys::kServiceStopped ? 0 : 4321;
    // -1 becomes 1 << 20 = 1048576 pending queries, far more than the 300 polls of 100 ms that fit
    // in 30 s.
    service.pending_left = c.polls_pending < 0 ? 1 << 20 : c.polls_pending;
    service.on_start.outcome = c.on_start;
    const auto start = local.clock.now();

    auto settled = query_service_settled(system);
    // With true, the expected failures here carry the "/other" suffix.
    EXPECT_EQ(outcome(settled, true), c.outcome);
    if (c.settled) {
      ASSERT_TRUE(settled.ok() && settled->has_value());
      EXPECT_EQ((*settled)->state, *c.settled);
      EXPECT_EQ((*settled)->config.binary_path, "x");
    }
    // Each pending query costs one 100 ms pause: 3 queries give 300 ms, 4 give 400 ms; a state
    // that never settles ends at 30 s.
    EXPECT_EQ(local.clock.now() - start, c.waited);
    // No single sleep may exceed the status poll interval.
    for (const auto pause : local.clock.sleeps()) EXPECT_LE(pause, scm::kStatusPollInterval);
    // Nothing but reads: the service is neither started, stopped nor changed.
    EXPECT_EQ(local.services.count(Call::start) + local.services.count(Call::control_stop) +
                  local.services.count(Call::change_config),
              0u);
    // Every service handle the wait opened has been closed again.
    EXPECT_EQ(local.services.open_handles(), 0u);
  }

  // Not installed, or a failed query while waiting: answered at once, the Windows code kept.
  auto none = query_service_settled(system_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto& service = services_.install(kName, FakeServiceControl::record(u"x"));
  service.state = sys::kServiceStopPending;
  service.pending_left = 1 << 20;
  // The status query fails while the state is stop-pending, so the wait ends at once with code 5
  // and the clock stays at zero.
  services_.fail(Call::query_status, sys::kErrorAccessDenied);
  EXPECT_EQ(outcome(query_service_settled(system_)), "os:5");
  EXPECT_EQ(clock_.now(), sys::Clock::Instant{});
}

}  // namespace
}  // namespace txn::engine
