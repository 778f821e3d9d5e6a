// The containment outcome's meaning and its record in the lifecycle log.

#include "managed_v3/runtime/containment.h"

#include <gtest/gtest.h>

#include "managed_v3/runtime/lifecycle_log_sink.h"
#include "tests/managed_v3/private_store/memory_log_file.h"

namespace {

using namespace managed_v3::runtime;
using managed_v3::private_store::LifecycleLog;

// 2023-01-01 00:00:00 UTC as a FILETIME count.
constexpr std::uint64_t kTime = 116444736000000000ULL + 1672531200ULL * 10000000ULL;

// Builds a LifecycleLog that appends into `text` through the in-memory file, with a clock that
// always returns kTime; each expected record below therefore shows timestamp_secs 1672531200, the
// seconds that kTime adds to its epoch offset.
std::unique_ptr<LifecycleLog> memory_log(std::string& text) {
  return std::make_unique<LifecycleLog>(std::make_unique<private_store_test::MemoryLogFile>(text),
                                        [] { return kTime; });
}

TEST(Containment, EachOutcomeHasItsWireNameAndMeaning) {
  // One row per outcome: of the four, only PerChildJobs wants per-core jobs, and only the two job
  // failures fail startup.
  struct Case {
    ContainmentResult result;
    std::string_view wire;
    bool per_core;
    bool fails;
  };
  const std::vector<Case> cases = {
      {ContainmentResult::ServiceJob, "service_job", false, false},
      {ContainmentResult::PerChildJobs, "per_child_job_self_assignment_failed", true, false},
      {ContainmentResult::JobCreateFailed, "job_create_failed", false, true},
      {ContainmentResult::JobConfigureFailed, "job_configure_failed", false, true},
  };
  // Each outcome is checked against all three mappings, so a wire-name or meaning change for any
  // outcome fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(wire_name(c.result), c.wire);
    EXPECT_EQ(wants_per_core_jobs(c.result), c.per_core);
    EXPECT_EQ(fails_startup(c.result), c.fails);
  }
}

TEST(Containment, RecordsReadAsTheLogWritesThem) {
  std::string failed;
  // A startup-failing outcome is expected as a "failed" lifecycle with error "internal" and
  // generation and intent_epoch 0; the per-child outcome, which does not fail startup, is expected
  // as "stopped" with a null error.
  append_containment_record(*memory_log(failed), ContainmentResult::JobCreateFailed);
  EXPECT_EQ(failed,
            "{\"schema\":1,\"timestamp_secs\":1672531200,\"generation\":0,\"intent_epoch\":0,"
            "\"lifecycle\":\"failed\",\"error\":\"internal\",\"containment\":\"job_create_failed\"}"
            "\n");
  std::string per_child;
  append_containment_record(*memory_log(per_child), ContainmentResult::PerChildJobs);
  EXPECT_EQ(per_child,
            "{\"schema\":1,\"timestamp_secs\":1672531200,\"generation\":0,\"intent_epoch\":0,"
            "\"lifecycle\":\"stopped\",\"error\":null,"
            "\"containment\":\"per_child_job_self_assignment_failed\"}\n");
}

// The only test in this program that logs the containment through the once-per-process rule.
TEST(Containment, TheRecordIsWrittenOncePerProcessButEveryLogCarriesTheValue) {
  std::string first_text;
  auto first = memory_log(first_text);
  // The first call in the process writes the record.
  log_containment(*first, ContainmentResult::ServiceJob);
  EXPECT_NE(first_text.find("\"containment\":\"service_job\""), std::string::npos);

  std::string second_text;
  // Held as a shared_ptr so that the sink below can be built from it.
  auto second = std::shared_ptr<LifecycleLog>(memory_log(second_text));
  // A second call writes nothing, even to a different, empty log, because the once-per-process
  // rule has already fired.
  log_containment(*second, ContainmentResult::ServiceJob);
  EXPECT_EQ(second_text, "");
  // A runtime's records through the sink carry the value.
  LifecycleLogSink sink(second);
  // Generation 3 and intent epoch 2 appear in the record, and the containment value is still
  // attached although this log never received a containment record.
  sink.append(LifecycleRecord{3, 2, managed_v3::Lifecycle::Ready, std::nullopt});
  EXPECT_EQ(second_text,
            "{\"schema\":1,\"timestamp_secs\":1672531200,\"generation\":3,\"intent_epoch\":2,"
            "\"lifecycle\":\"ready\",\"error\":null,\"containment\":\"service_job\"}\n");
}

}  // namespace
