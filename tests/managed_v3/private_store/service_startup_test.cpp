// The order in which start-up opens the service's files, and the stage each failure reports:
// 1203 (log), 1204 (job, after its record), 1202 (store), 1204 (identifier).
//
// The containment record is written once per process, so the test that reads it comes first and
// this file has a program of its own.

#include "managed_v3/private_store/service_startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/managed_v3/private_store/memory_log_file.h"

namespace {

using managed_v3::private_store::LifecycleLog;
using managed_v3::private_store::ServiceStore;
using managed_v3::private_store::StartupFiles;
using managed_v3::runtime::ContainmentResult;
using managed_v3::server::StartupStage;

// The defaults describe a start-up where every step works and the service runs in its own job.
struct Outcome {
  ContainmentResult containment = ContainmentResult::ServiceJob;
  bool log_opens = true;
  bool store_opens = true;
  bool identifier_drawn = true;
};

// Records each step's name in call order, so tests can check both which steps ran and in what
// sequence.
class FakeFiles final : public StartupFiles {
 public:
  explicit FakeFiles(Outcome outcome) : outcome_(outcome) {}

  std::vector<std::string> steps;
  // Receives the lifecycle log's lines while the log is open, for tests that read back the record.
  std::string log_content;

  ContainmentResult contain_service_process() override {
    steps.push_back("contain");
    return outcome_.containment;
  }
  std::shared_ptr<LifecycleLog> open_lifecycle_log() override {
    steps.push_back("log");
    if (!outcome_.log_opens) return nullptr;
    return std::make_shared<LifecycleLog>(
        std::make_unique<private_store_test::MemoryLogFile>(log_content),
        [] { return std::uint64_t{0}; });
  }
  std::shared_ptr<const ServiceStore> open_private_store() override {
    steps.push_back("store");
    if (!outcome_.store_opens) return nullptr;
    // The store stays opaque here: the runtime only keeps it.
    auto anchor = std::make_shared<int>(0);
    // The aliasing constructor shares ownership of the int while pointing at its address. The
    // result is non-null and is freed with the int, and the test never reads it as a store.
    return std::shared_ptr<const ServiceStore>(anchor,
                                               reinterpret_cast<const ServiceStore*>(anchor.get()));
  }
  std::optional<std::string> runtime_identifier() override {
    steps.push_back("identifier");
    if (!outcome_.identifier_drawn) return std::nullopt;
    // A 64-character identifier, which the success case compares against service_instance().
    return std::string(64, 'a');
  }
  // No core platform: start-up is only expected to keep what this returns.
  std::shared_ptr<managed_v3::runtime::CorePlatform> core_platform() override { return nullptr; }

 private:
  Outcome outcome_;
};

// Runs start-up against the fake, with a fresh io_context's executor and null as the last
// argument.
auto open_with(FakeFiles& files) {
  boost::asio::io_context io;
  return managed_v3::private_store::open_service_store(files, io.get_executor(), nullptr);
}

TEST(OpenServiceStore, AFailedJobIsRecordedBeforeStartUpFailsAndBeforeTheStore) {
  // A job that could not be created or configured fails start-up at the runtime stage. This
  // happens after the log is open and before the store is tried, so the store's own failure never
  // decides.
  for (const auto containment :
       {ContainmentResult::JobCreateFailed, ContainmentResult::JobConfigureFailed}) {
    FakeFiles files(Outcome{.containment = containment, .store_opens = false});
    const auto opened = open_with(files);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), StartupStage::Runtime);
    EXPECT_EQ(files.steps, (std::vector<std::string>{"contain", "log"}));
    // JobCreateFailed runs first in the loop, so it is the case that writes the once-per-process
    // record.
    if (containment == ContainmentResult::JobCreateFailed) {
      // The first start of the process writes the record.
      EXPECT_NE(files.log_content.find("\"lifecycle\":\"failed\",\"error\":\"internal\","
                                       "\"containment\":\"job_create_failed\""),
                std::string::npos)
          << files.log_content;
    }
  }
}

struct OrderCase {
  std::string name;
  Outcome outcome;
  // An empty stage means the case expects start-up to succeed.
  std::optional<StartupStage> stage;
  std::vector<std::string> steps;
};

class OpenServiceStoreOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(OpenServiceStoreOrder, TheFirstFailingStepDecides) {
  FakeFiles files(GetParam().outcome);
  const auto opened = open_with(files);
  EXPECT_EQ(files.steps, GetParam().steps);
  if (GetParam().stage) {
    // Expected failures compare the stage the error reports.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), *GetParam().stage);
  } else {
    ASSERT_TRUE(opened);
    // On success, the identifier drawn last becomes the service instance.
    EXPECT_EQ((*opened)->service_instance(), std::string(64, 'a'));
    // Only a failed self-assignment gives every core a job of its own.
    EXPECT_EQ((*opened)->per_core_job(),
              GetParam().outcome.containment == ContainmentResult::PerChildJobs);
  }
}

const std::vector<std::string> kEverySteps = {"contain", "log", "store", "identifier"};

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenServiceStoreOrder,
    testing::Values(OrderCase{"LogBeforeEverythingElse",
                              {.containment = ContainmentResult::JobCreateFailed,
                               .log_opens = false,
                               .store_opens = false,
                               .identifier_drawn = false},
                              StartupStage::DiagnosticLog,
                              {"contain", "log"}},
                    OrderCase{"StoreAfterTheJob",
                              {.store_opens = false, .identifier_drawn = false},
                              StartupStage::PrivateStore,
                              {"contain", "log", "store"}},
                    OrderCase{"IdentifierLast",
                              {.identifier_drawn = false},
                              StartupStage::Runtime,
                              kEverySteps},
                    OrderCase{"AFailedSelfAssignmentDoesNotFail",
                              {.containment = ContainmentResult::PerChildJobs},
                              std::nullopt,
                              kEverySteps},
                    OrderCase{"Everything", {}, std::nullopt, kEverySteps}),
    [](const auto& info) { return info.param.name; });

}  // namespace
