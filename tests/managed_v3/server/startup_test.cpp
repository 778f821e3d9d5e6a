/*
 * Runs start_server against FakeSteps, which log each step's name and fail where a flag says, then
 * checks the order of the steps, the stage carried by the error, and what ServerCells holds
 * afterwards. A successful start-up yields a listener task that keeps running until
 * shutdown_listener fires the signal it finds in the cells. Instances are created by FakeFactory
 * objects that share the steps' created vector, so a test can see the first instance closed once
 * the server drops it.
 */
#include "managed_v3/server/startup.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "managed_v3/runtime/lease_admission.h"
#include "tests/managed_v3/server/server_fakes.h"

namespace server_test {
namespace {

using managed_v3::server::StartupStage;

// Start-up steps that record their order and fail where the test says.
class FakeSteps final : public managed_v3::server::StartupSteps {
 public:
  explicit FakeSteps(Harness& h) : h_(h) {}

  std::vector<std::string> calls;
  bool grant_fails = false;
  // When set, open_service_store fails with this stage, so a test can check that start_server
  // reports the store's own stage.
  std::optional<StartupStage> store_fails;
  bool pipe_fails = false;
  std::shared_ptr<std::vector<std::shared_ptr<InstanceState>>> created =
      std::make_shared<std::vector<std::shared_ptr<InstanceState>>>();

  common::IoResult<void> grant_query_access() override {
    calls.push_back("grant");
    if (grant_fails)
      return common::fail(
          common::io_error(common::IoErrorKind::other, "service_identity_rejected"));
    return {};
  }
  common::Result<std::shared_ptr<ManagedRuntime>, StartupStage> open_service_store() override {
    calls.push_back("store");
    if (store_fails) return common::fail(*store_fails);
    return h_.runtime;
  }
  common::IoResult<std::unique_ptr<managed_v3::server::ServerInstance>> create_first_instance()
      override {
    calls.push_back("pipe");
    if (pipe_fails) {
      return common::fail(
          common::io_error(common::IoErrorKind::permission_denied, "v3_pipe_create_failed"));
    }
    // A throwaway factory that shares created, so the first instance becomes created->front().
    return FakeFactory(h_.scheduler.executor(), created).create_instance();
  }
  std::unique_ptr<managed_v3::server::InstanceFactory> instance_factory() override {
    calls.push_back("factory");
    return std::make_unique<FakeFactory>(h_.scheduler.executor(), created);
  }
  managed_v3::server::RuntimeOperations runtime_operations() override {
    calls.push_back("operations");
    // Empty operations: no request reaches the listener in these tests.
    return {};
  }

 private:
  Harness& h_;
};

class Startup : public ::testing::Test {
 protected:
  using Outcome =
      common::Result<managed_v3::server::ListenerTask, managed_v3::server::ListenerError>;
  // Runs the scheduler until idle; a start-up that has not ended by then has no value.
  Outcome start() {
    auto started = h.scheduler.start(managed_v3::server::start_server(steps, cells));
    h.run();
    if (!started.has_value()) {
      // Start-up never waits: one that did not end fails this test and the program goes on.
      ADD_FAILURE() << "start-up did not end";
      // The throw leaves the calling test, since there is no value to return.
      throw std::runtime_error("start-up did not end");
    }
    return std::move(started.value());
  }
  // nullopt on success or when the error holds no I/O error; otherwise the stage is read back from
  // that I/O error.
  static std::optional<StartupStage> stage_of(const Outcome& outcome) {
    if (outcome) return std::nullopt;
    const auto* io = outcome.error().io_error();
    if (!io) return std::nullopt;
    return managed_v3::server::startup_stage_of(*io);
  }

  Harness h;
  FakeSteps steps{h};
  managed_v3::server::ServerCells cells;
};

// After a full start the runtime cell holds the harness runtime and the listener keeps running
// until the cell's signal is fired.
TEST_F(Startup, RunsEveryStepInOrderAndStartsTheListener) {
  auto started = start();
  ASSERT_TRUE(started);
  EXPECT_EQ(steps.calls,
            (std::vector<std::string>{"grant", "store", "pipe", "factory", "operations"}));
  EXPECT_EQ(cells.managed_runtime_cell.get(), h.runtime);
  EXPECT_FALSE(started->finished());

  // The shutdown cell holds the listener's signal.
  auto shut = h.scheduler.start(managed_v3::server::shutdown_listener(false, cells));
  h.run();
  ASSERT_TRUE(shut.ended());
  EXPECT_TRUE(shut.value());
  EXPECT_TRUE(started->finished());
  ASSERT_FALSE(steps.created->empty());
  EXPECT_TRUE(steps.created->front()->closed);
}

// Only the grant step runs and the runtime cell stays empty.
TEST_F(Startup, AFailedGrantStopsBeforeAnyFileIsTouched) {
  steps.grant_fails = true;
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(stage_of(started), StartupStage::QueryAccess);
  EXPECT_EQ(started.error().text(), "IO error: managed_v3_startup_stage:1201");
  EXPECT_EQ(steps.calls, std::vector<std::string>{"grant"});
  EXPECT_EQ(cells.managed_runtime_cell.get(), nullptr);
}

// Each stage the store step fails with is reported unchanged, and start-up stops before the pipe
// step.
TEST_F(Startup, TheStoresOwnStageIsReported) {
  for (auto stage :
       {StartupStage::DiagnosticLog, StartupStage::Runtime, StartupStage::PrivateStore}) {
    steps.store_fails = stage;
    steps.calls.clear();
    auto started = start();
    EXPECT_EQ(stage_of(started), stage);
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"grant", "store"}));
  }
}

TEST_F(Startup, AFailedFirstInstanceIsThePipeStageAndLeavesTheCellEmpty) {
  steps.pipe_fails = true;
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(stage_of(started), StartupStage::Pipe);
  EXPECT_EQ(started.error().text(), "IO error: managed_v3_startup_stage:1205");
  EXPECT_EQ(cells.managed_runtime_cell.get(), nullptr);
}

// The pipe step still ran, because the first instance exists and was closed, and the cell keeps
// the runtime set before start.
TEST_F(Startup, ASecondStartFindsTheCellSetAndKeepsItsFirstValue) {
  auto other = Harness().runtime;
  ASSERT_TRUE(cells.managed_runtime_cell.set(other));
  auto started = start();
  EXPECT_EQ(stage_of(started), StartupStage::AlreadyInitialized);
  EXPECT_EQ(cells.managed_runtime_cell.get(), other);
  ASSERT_FALSE(steps.created->empty());
  EXPECT_TRUE(steps.created->front()->closed);
}

// A lease of 5000 ms is admitted and released; moving the clock 6 s past it lets the watchdog stop
// the runtime with LeaseExpired.
TEST_F(Startup, TheLeaseWatchdogRunsOnceStarted) {
  ASSERT_TRUE(start());
  // A lease left to expire is ended by the watchdog without any request.
  auto owner = client(10);
  auto admission = admit_apply(h.runtime, owner, h.token(), 5000, std::nullopt);
  ASSERT_TRUE(admission);
  admission->release();
  h.clock->advance(std::chrono::seconds(6));
  h.run();
  EXPECT_EQ(h.status().stop_reason, StopReason::LeaseExpired);
}

// Checks the error text of each stage; the Pipe stage's text is checked in its own test.
TEST(StartupStages, ValuesAndTexts) {
  using managed_v3::server::startup_error;
  EXPECT_EQ(startup_error(StartupStage::QueryAccess).text(),
            "IO error: managed_v3_startup_stage:1201");
  EXPECT_EQ(startup_error(StartupStage::PrivateStore).text(),
            "IO error: managed_v3_startup_stage:1202");
  EXPECT_EQ(startup_error(StartupStage::DiagnosticLog).text(),
            "IO error: managed_v3_startup_stage:1203");
  EXPECT_EQ(startup_error(StartupStage::Runtime).text(), "IO error: managed_v3_startup_stage:1204");
  EXPECT_EQ(startup_error(StartupStage::AlreadyInitialized).text(),
            "IO error: managed_v3_startup_stage:1206");
}

}  // namespace
}  // namespace server_test
