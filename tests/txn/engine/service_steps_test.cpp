// The engine's service steps over the in-memory service manager and a scripted verification.
#include "txn/engine/service_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/txn/fake/fake_system.h"
#include "tests/txn/scm/scm_test_support.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using namespace std::chrono_literals;
using fake::FakeServiceControl;
using Call = FakeServiceControl::Call;

const std::u16string kName = u"zelvor_service";
using test_support::outcome;

model::ScmConfig desired(std::string start_type = "auto") {
  model::ScmConfig config = model::desired_scm_config("C:\\Zelvor");
  config.start_type = std::move(start_type);
  return config;
}

const sys::Path kServiceExe = u"C:\\Zelvor\\resources\\zelvor-service.exe";

class ServiceSteps : public testing::Test {
 protected:
  fake::FakeSystem fake_;
  sys::System system_ = fake_.system();
  FakeServiceControl& services_ = fake_.services;
  fake::FakeClock& clock_ = fake_.clock;
  fake::FakeServiceVerifier& verifier_ = fake_.service_verifier;
};

TEST_F(ServiceSteps, ARunningServiceIsVerifiedAtOnce) {
  services_.install_running(kName, FakeServiceControl::record(u"x"));
  ASSERT_EQ(outcome(start_and_verify_service(system_, kServiceExe)), "ok");
  ASSERT_EQ(verifier_.calls.size(), 1u);
  EXPECT_EQ(verifier_.calls[0].expected_binary, kServiceExe);
  EXPECT_EQ(verifier_.calls[0].budget, std::chrono::seconds(8));
  EXPECT_EQ(clock_.now(), sys::Clock::Instant{});
}

TEST_F(ServiceSteps, AFailedStartIsReturnedUnchangedAndNothingIsVerified) {
  EXPECT_EQ(outcome(start_and_verify_service(system_, kServiceExe)), "os:1060");
  services_.install(kName, FakeServiceControl::record(u"x"));
  services_.fail(Call::start, sys::kErrorAccessDenied);
  EXPECT_EQ(outcome(start_and_verify_service(system_, kServiceExe)), "os:5");
  EXPECT_TRUE(verifier_.calls.empty());

  verifier_.result = common::fail(
      common::io_error(common::IoErrorKind::other, "startup_service_stopped_specific:1203"));
  EXPECT_EQ(outcome(start_and_verify_service(system_, kServiceExe)),
            "startup_service_stopped_specific:1203");
}

TEST_F(ServiceSteps, EnsureServiceAppliesAndStartsOnlyWhenAsked) {
  ASSERT_EQ(outcome(ensure_service(system_, desired(), false)), "ok");
  EXPECT_EQ(services_.find(kName)->state, sys::kServiceStopped);
  EXPECT_EQ(services_.count(Call::start), 0u);

  services_.find(kName)->start_pending_polls = 5;
  ASSERT_EQ(outcome(ensure_service(system_, desired("demand"), true)), "ok");
  EXPECT_EQ(services_.find(kName)->state, sys::kServiceRunning);
  EXPECT_EQ(services_.find(kName)->config.start_type, 3u);
  EXPECT_EQ(clock_.now() - sys::Clock::Instant{}, 500ms);

  // A service that never comes up is the running wait's time-out after 30 seconds.
  services_.install(kName, FakeServiceControl::record(u"x")).on_start = {
      fake::StartOutcome::stops_win32, 1067};
  EXPECT_EQ(outcome(ensure_service(system_, desired(), true)), "service start timeout");
}

TEST_F(ServiceSteps, RestoringAbsenceFailsWhileTheDeletionIsPending) {
  EXPECT_EQ(outcome(ensure_service(system_, std::nullopt, false)), "ok");
  services_.install(kName, FakeServiceControl::record(u"x"));
  services_.hold_open(kName);
  EXPECT_EQ(outcome(ensure_service(system_, std::nullopt, true)), "os:1072");
  EXPECT_EQ(services_.count(Call::start), 0u);
  services_.release(kName);
  EXPECT_EQ(services_.find(kName), nullptr);
}

TEST_F(ServiceSteps, QueryServiceStableRefusesAServiceInTheMiddleOfAChange) {
  auto none = query_service_stable(system_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto& service = services_.install(kName, FakeServiceControl::record(u"\"C:\\x\\y.exe\""));
  auto stopped = query_service_stable(system_);
  ASSERT_TRUE(stopped.ok() && stopped->has_value());
  EXPECT_EQ((*stopped)->state, scm::ServiceRunState::stopped);
  EXPECT_EQ((*stopped)->config.binary_path, "\"C:\\x\\y.exe\"");

  for (const std::uint32_t state :
       {sys::kServiceStartPending, sys::kServiceStopPending, sys::kServiceContinuePending,
        sys::kServicePausePending, sys::kServicePaused}) {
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

}  // namespace
}  // namespace txn::engine
