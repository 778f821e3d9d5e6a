// Retiring the install's core processes over the fake process table: which processes are proven
// and ended (and which are left alone), every refusal of the first phase, the old pipes and the
// residue scan, the quiesce fault, and that every handle and proof is released on every path.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/txn/fake/fake_system.h"
#include "txn/engine/core_retirement.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using fake::FakeProcess;
using fake::FakeSystem;
using model::FailureReason;

const sys::Path kRoot = u"C:\\Apps\\Zelvor";
const sys::Path kCore = u"C:\\Apps\\Zelvor\\zelvor-mihomo.exe";
const std::u16string kCoreName = u"zelvor-mihomo.exe";

constexpr const char* kRejected = "service_identity_rejected";

class CoreRetirementTest : public ::testing::Test {
 protected:
  CoreRetirementTest() {
    fake.files.add_directories(kRoot);
    fake.files.add_file(kCore, "core");
    fake.files.add_directories(u"C:\\Windows");
    fake.files.add_file(u"C:\\Windows\\explorer.exe");
    fake.processes.add(4, u"explorer.exe", u"C:\\Windows\\explorer.exe");
  }

  void remove_core() {
    auto core = fake.files.create_file(kCore, sys::kDelete, sys::kShareAll, sys::kOpenExisting,
                                       sys::kNoFollow);
    ASSERT_TRUE(core);
    ASSERT_TRUE(fake.files.set_disposition(
        *core, sys::kDispositionDelete | sys::kDispositionPosixSemantics));
  }
  FakeProcess& core(std::uint32_t pid) { return fake.processes.add(pid, kCoreName, kCore); }
  bool terminated(std::uint32_t pid) {
    return fake.processes.called("terminate " + std::to_string(pid));
  }
  // The error's display text, or "ok".
  std::string retire() {
    sys::System system = fake.system();
    auto result = retire_core_processes(system, kRoot);
    EXPECT_EQ(fake.processes.open_objects(), 0u);
    EXPECT_EQ(fake.files.open_handles(), 0u);
    return result ? "ok" : result.error().to_string();
  }

  FakeSystem fake;
};

TEST_F(CoreRetirementTest, EndsEveryRunningCoreWithExitCodeOne) {
  core(71);
  fake.processes.add(72, u"ZELVOR-MIHOMO.EXE", kCore);  // the name compares with ASCII case folded
  auto& ended = core(73);                               // ended since the snapshot: skipped
  ended.running = false;
  ended.ended_after_snapshot = true;
  core(74).gone = true;  // vanished since the snapshot: skipped
  EXPECT_EQ(retire(), "ok");
  EXPECT_FALSE(fake.processes.find(71)->running);
  EXPECT_EQ(fake.processes.find(71)->exit_code, 1u);
  EXPECT_FALSE(fake.processes.find(72)->running);
  EXPECT_FALSE(terminated(73));
  EXPECT_FALSE(terminated(74));
  EXPECT_TRUE(fake.processes.find(4)->running);
  EXPECT_EQ(fake.processes.debug_privilege_requests(), 1);
  // Found in snapshot order, ended in that order.
  const auto& calls = fake.processes.calls();
  EXPECT_LT(std::ranges::find(calls, "terminate 71"), std::ranges::find(calls, "terminate 72"));
  // The token first (elevation, then the debug privilege that opens other users' processes), the
  // core file proven, and only then the walk.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(calls.begin(), calls.begin() + 4),
      (std::vector<std::string>{"elevation", "debug_privilege",
                                "core_file C:\\Apps\\Zelvor\\zelvor-mihomo.exe", "snapshot"}));
}

TEST_F(CoreRetirementTest, ProcessesThatOnlyShareTheNameAreLeftAlone) {
  // Another file of that name outside the root, and the same file reached by another path (a
  // hard link in another folder, outside the root as well).
  fake.files.add_directories(u"C:\\Other");
  fake.files.add_file(u"C:\\Other\\zelvor-mihomo.exe", "another core");
  fake.processes.add(81, kCoreName, u"C:\\Other\\zelvor-mihomo.exe");
  fake.files.add_directories(u"C:\\Other\\linked");
  ASSERT_TRUE(fake.files.create_hard_link(u"C:\\Other\\linked\\zelvor-mihomo.exe", kCore));
  fake.processes.add(82, kCoreName, u"C:\\Other\\linked\\zelvor-mihomo.exe");
  EXPECT_EQ(retire(), "ok");
  EXPECT_FALSE(terminated(81));
  EXPECT_FALSE(terminated(82));
  EXPECT_TRUE(fake.processes.find(81)->running);
}

TEST_F(CoreRetirementTest, WithoutACoreExecutableOnlyThePipesAndTheResidueCount) {
  remove_core();
  fake.processes.elevated = false;  // no elevation is needed then
  fake.processes.add(91, kCoreName, u"C:\\Other\\zelvor-mihomo.exe");
  EXPECT_EQ(retire(), "ok");
  EXPECT_FALSE(fake.processes.called("elevation"));
  EXPECT_FALSE(terminated(91));

  fake.processes.old_pipe_present = true;
  EXPECT_EQ(retire(), "endpoint_present");
  fake.processes.old_pipe_present = false;

  fake.files.add_file(kRoot + u"\\zelvor-client.exe");
  fake.processes.add(92, u"zelvor-client.exe", kRoot + u"\\zelvor-client.exe");
  EXPECT_EQ(retire(), "process_under_root");
  // The pipes are asked first.
  fake.processes.old_pipe_present = true;
  EXPECT_EQ(retire(), "endpoint_present");
}

TEST_F(CoreRetirementTest, RefusalsOfTheFirstPhase) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> arrange;
    std::string result;
    bool any_terminated;
  };
  const auto cores = [](FakeSystem& fake, int count) {
    for (int i = 0; i < count; ++i) fake.processes.add(200 + i, kCoreName, kCore);
  };
  const Case cases[] = {
      {"not elevated",
       [&](FakeSystem& f) {
         f.processes.elevated = false;
         cores(f, 1);
       },
       kRejected, false},
      {"elevation unreadable",
       [&](FakeSystem& f) {
         f.processes.elevation_error = sys::kErrorAccessDenied;
         cores(f, 1);
       },
       kRejected, false},
      {"core file not trusted",
       [&](FakeSystem& f) {
         f.processes.core_file_error =
             common::io_error(common::IoErrorKind::permission_denied, kRejected);
         cores(f, 1);
       },
       kRejected, false},
      {"snapshot refused",
       [&](FakeSystem& f) {
         f.processes.snapshot_error = sys::kErrorAccessDenied;
         cores(f, 1);
       },
       kRejected, false},
      {"first walk call fails",
       [&](FakeSystem& f) {
         f.processes.walk_error = {0, sys::kErrorInvalidHandle};
         cores(f, 1);
       },
       kRejected, false},
      {"a later walk call fails",
       [&](FakeSystem& f) {
         cores(f, 1);
         f.processes.walk_error = {1, sys::kErrorInvalidHandle};
       },
       kRejected, false},
      {"a name without its NUL",
       [&](FakeSystem& f) {
         cores(f, 1);
         f.processes.add(300, u"x", u"C:\\x.exe").exe_field =
             std::u16string(sys::kExeFileUnits, u'a');
       },
       kRejected, false},
      {"a name that is not UTF-16",
       [&](FakeSystem& f) {
         cores(f, 1);
         f.processes.add(300, std::u16string(1, char16_t{0xD800}), u"C:\\x.exe");
       },
       kRejected, false},
      {"a core that cannot be opened",
       [&](FakeSystem& f) {
         cores(f, 2);
         f.processes.find(201)->open_error = sys::kErrorAccessDenied;
       },
       kRejected, false},
      {"a core whose image cannot be read",
       [&](FakeSystem& f) {
         cores(f, 1);
         f.processes.find(200)->image_error = sys::kErrorAccessDenied;
       },
       kRejected, false},
      {"a core whose image fails the trusted verification",
       [&](FakeSystem& f) {
         cores(f, 1);
         f.processes.verify_error =
             common::io_error(common::IoErrorKind::permission_denied, kRejected);
       },
       kRejected, false},
      // 65 cores: the 65th match fails the call before any core is ended.
      {"65 cores", [&](FakeSystem& f) { cores(f, 65); }, kRejected, false},
      {"64 cores", [&](FakeSystem& f) { cores(f, 64); }, "ok", true},
      {"65,537 snapshot entries", [&](FakeSystem& f) { f.processes.filler = 65537; }, kRejected,
       false},
      {"65,536 snapshot entries", [&](FakeSystem& f) { f.processes.filler = 65536; }, "ok", false},
      // The deadline is checked before each entry: reached exactly at the second one, it ends
      // the walk; a millisecond before, the walk goes on.
      {"the deadline reached at the second entry",
       [&](FakeSystem& f) {
         f.processes.filler = 2;
         f.processes.walk_call_time = std::chrono::seconds(5);
       },
       kRejected, false},
      {"the second entry just before the deadline",
       [&](FakeSystem& f) {
         f.processes.filler = 2;
         f.processes.walk_call_time = std::chrono::milliseconds(4999);
       },
       "ok", false},
      // Ignores the termination: its wait passes the deadline.
      {"a core that does not end",
       [&](FakeSystem& f) {
         cores(f, 1);
         f.processes.find(200)->ignores_terminate = true;
       },
       kRejected, true},
      // The pipes are asked only once the cores have ended.
      {"an old pipe still served",
       [&](FakeSystem& f) {
         cores(f, 1);
         f.processes.old_pipe_present = true;
       },
       "endpoint_present", true},
      // A termination refused while the process runs on; one refused because it just ended is
      // no failure.
      {"a termination refused",
       [&](FakeSystem& f) {
         cores(f, 1);
         f.processes.find(200)->terminate_error = sys::kErrorAccessDenied;
       },
       kRejected, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    fake.files.add_directories(kRoot);
    fake.files.add_file(kCore, "core");
    c.arrange(fake);
    sys::System system = fake.system();
    auto result = retire_core_processes(system, kRoot);
    EXPECT_EQ(result ? "ok" : result.error().to_string(), c.result);
    bool any = false;
    for (const std::string& call : fake.processes.calls()) any |= call.starts_with("terminate");
    EXPECT_EQ(any, c.any_terminated);
    EXPECT_EQ(fake.processes.open_objects(), 0u);
    EXPECT_EQ(fake.files.open_handles(), 0u);
  }
}

TEST_F(CoreRetirementTest, ADeadlineSpentByOneCoreStopsTheNext) {
  // The first core ignores its termination for the longest wait (5 s) and then fails the call;
  // the second is never reached.
  core(71).ignores_terminate = true;
  core(72);
  EXPECT_EQ(retire(), kRejected);
  EXPECT_TRUE(fake.processes.called("wait 71 5000"));
  EXPECT_FALSE(terminated(72));
  EXPECT_TRUE(fake.processes.find(72)->running);
}

// The cores share one deadline, 10 s from the start: the third core gets what the first two left,
// which it must use up to the last millisecond and cannot exceed; with nothing left it is not
// even terminated.
TEST(CoreRetirementDeadline, TheCoresShareTenSeconds) {
  struct Case {
    const char* name;
    // How long each of the three cores takes to end once terminated.
    std::uint32_t first, second, third;
    std::string result;
    // The wait for the third core, none when it is never terminated.
    std::optional<std::string> third_wait;
  };
  const Case cases[] = {
      {"the third ends in the last 2 s", 4000, 4000, 2000, "ok", "wait 73 2000"},
      {"the third needs 1 ms more than is left", 4000, 4000, 2001, kRejected, "wait 73 2000"},
      {"1 ms is left for the third", 5000, 4999, 0, "ok", "wait 73 1"},
      {"nothing is left for the third", 5000, 5000, 0, kRejected, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    fake.files.add_directories(kRoot);
    fake.files.add_file(kCore, "core");
    fake.processes.add(71, kCoreName, kCore).ends_after_wait_ms = c.first;
    fake.processes.add(72, kCoreName, kCore).ends_after_wait_ms = c.second;
    fake.processes.add(73, kCoreName, kCore).ends_after_wait_ms = c.third;
    sys::System system = fake.system();
    auto result = retire_core_processes(system, kRoot);
    EXPECT_EQ(result ? "ok" : result.error().to_string(), c.result);
    EXPECT_TRUE(fake.processes.called("wait 72 5000"));
    EXPECT_EQ(fake.processes.called("terminate 73"), c.third_wait.has_value());
    if (c.third_wait) {
      EXPECT_TRUE(fake.processes.called(*c.third_wait));
    }
    EXPECT_EQ(fake.processes.find(73)->running, c.result != "ok");
  }
}

TEST_F(CoreRetirementTest, ResidueScanSkipsWhatItCannotReadAndFailsOnAFailedWalk) {
  fake.files.add_file(kRoot + u"\\zelvor-client.exe");
  auto& hidden = fake.processes.add(95, u"zelvor-client.exe", kRoot + u"\\zelvor-client.exe");
  hidden.image_error = sys::kErrorAccessDenied;
  EXPECT_EQ(retire(), "ok");
  hidden.image_error.reset();
  hidden.open_error = sys::kErrorAccessDenied;
  EXPECT_EQ(retire(), "ok");

  // Without a core only the residue scan walks the table: its failed walk is the call's error.
  fake.processes.walk_error = {0, sys::kErrorInvalidHandle};
  remove_core();
  sys::System system = fake.system();
  auto failed = retire_core_processes(system, kRoot);
  ASSERT_FALSE(failed);
  EXPECT_EQ(sys::win32_code(failed.error()), sys::kErrorInvalidHandle);
}

TEST(QuiesceFault, OnlyTheTwoExactTextsKeepTheirReasons) {
  struct Case {
    common::IoError error;
    FailureReason reason;
    std::optional<std::uint32_t> win32;
  };
  const Case cases[] = {
      {common::io_error(common::IoErrorKind::other, "process_under_root"),
       FailureReason::process_under_root, std::nullopt},
      {common::io_error(common::IoErrorKind::other, "endpoint_present"),
       FailureReason::endpoint_present, std::nullopt},
      {common::io_error(common::IoErrorKind::permission_denied, kRejected),
       FailureReason::core_retire_failed, std::nullopt},
      {sys::win32_error(sys::kErrorAccessDenied), FailureReason::core_retire_failed, 5u},
      // The display text is compared in full: a code behind the text changes it.
      {common::io_error(common::IoErrorKind::other, "process_under_root", 5),
       FailureReason::core_retire_failed, 5u},
      {common::io_error(common::IoErrorKind::other, "Process_under_root"),
       FailureReason::core_retire_failed, std::nullopt},
  };
  for (const Case& c : cases) {
    const model::EngineFault fault = quiesce_fault(c.error);
    EXPECT_EQ(fault.phase, model::InstallStage::quiesce);
    EXPECT_EQ(fault.reason, c.reason) << c.error.to_string();
    EXPECT_EQ(fault.win32, c.win32);
    EXPECT_EQ(fault.rel, std::nullopt);
  }
}

}  // namespace
}  // namespace txn::engine
