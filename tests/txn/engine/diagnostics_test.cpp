/*
 * Tests for the engine's diagnostics record and how it is written to disk. The record is built
 * with DiagnosticsRecord::start, filled with record_fault and the holders, maintenance and reboot
 * lists, then serialized by model::write_record into compact JSON whose exact text, field order
 * and enum names are pinned here. map_stage_error and map_stage_result turn a failed IoResult into
 * an EngineFault. write_diagnostics runs against the fake file system: it stores the record in a
 * diagnostics folder under a name built from the txid and command, and leaves a one-line diag.txt
 * pointer in the stage folder naming the record or saying "unavailable".
 */
#include "txn/engine/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "tests/common/checked.h"
#include "tests/txn/fake/fake_system.h"
#include "txn/engine/fault_mapping.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using fake::FsOp;
using model::Command;
using model::DiagnosticsRecord;
using model::InstallOutcome;

// kDiag is the folder that receives records; kStage is the stage folder whose diag.txt pointer the
// fixture reads back.
constexpr const char16_t* kDiag = u"C:\\Apps\\Zelvor-Install-Diagnostics";
constexpr const char16_t* kStage = u"C:\\Apps\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef";
// Thirty-two lower-case hex digits; the cases at 626 to 628 show that one digit fewer, one more,
// or any upper case means no record is written.
constexpr const char* kTxid = "0123456789abcdef0123456789abcdef";

// Three faults are recorded, but the expected JSON holds only two: the first becomes "primary",
// the second "recovery_error", and the third is dropped.
DiagnosticsRecord sample_record() {
  auto record = DiagnosticsRecord::start(Command::remove, kTxid, InstallOutcome::remove_incomplete);
  record_fault(record, EngineFault{InstallStage::remove_tree, FailureReason::sharing_violation, 32,
                                   "resources\\zelvor-service.exe"});
  // The text passed to fault() never reaches the output: the expected JSON shows "rel" as null for
  // this fault.
  record_fault(record, fault(InstallStage::rollback, FailureReason::unsafe_object, "own words"));
  record_fault(record, fault(InstallStage::scan, FailureReason::timeout, "lost"));
  record.holders.status = model::HolderStatus::ok;
  // The second image name holds the byte 0xFF, which is not valid UTF-8, plus quotes; the expected
  // output replaces that byte with U+FFFD (bytes EF BF BD) and escapes each quote.
  record.holders.processes = {{1234, "zelvor-mihomo.exe"}, {77, "bad \xff name \"q\""}};
  // The unsigned value cast to int32 is written signed: 3221225477 minus 2^32 gives -1073741819 in
  // the JSON.
  record.maintenance = {{"--restore-system-proxy", static_cast<std::int32_t>(0xC0000005u), {}},
                        {"--purge-session-vault", std::nullopt, "spawn_failed:2"}};
  record.reboot_pending = {".", "resources"};
  return record;
}

// No whitespace anywhere, and keys follow a fixed order; "exit_code" is 32 because the sample's
// outcome is remove_incomplete.
TEST(DiagnosticsRecordTest, CompactJsonInFieldOrder) {
  EXPECT_EQ(
      model::write_record(sample_record()),
      "{\"format\":1,\"engine_version\":\"3.0.3\",\"command\":\"remove\","
      "\"txid\":\"0123456789abcdef0123456789abcdef\",\"outcome\":\"remove_incomplete\","
      "\"exit_code\":32,"
      "\"primary\":{\"phase\":\"remove_tree\",\"reason\":\"sharing_violation\",\"win32\":32,"
      "\"rel\":\"resources\\\\zelvor-service.exe\"},"
      "\"recovery_error\":{\"phase\":\"rollback\",\"reason\":\"unsafe_object\",\"win32\":null,"
      "\"rel\":null},"
      "\"holders\":{\"status\":\"ok\",\"win32\":null,\"processes\":[{\"pid\":1234,"
      "\"image\":\"zelvor-mihomo.exe\"},{\"pid\":77,\"image\":\"bad \xef\xbf\xbd name "
      "\\\"q\\\"\"}]},"
      "\"maintenance\":[{\"command\":\"--restore-system-proxy\",\"exit\":-1073741819,"
      "\"error\":null},{\"command\":\"--purge-session-vault\",\"exit\":null,"
      "\"error\":\"spawn_failed:2\"}],"
      "\"reboot_pending\":[\".\",\"resources\"]}");
  // A freshly started record writes null faults, "not_queried" holders and empty arrays. Refused
  // carries exit code 11.
  const auto early = DiagnosticsRecord::start(Command::apply, "none", InstallOutcome::refused);
  EXPECT_EQ(model::write_record(early),
            "{\"format\":1,\"engine_version\":\"3.0.3\",\"command\":\"apply\",\"txid\":\"none\","
            "\"outcome\":\"refused\",\"exit_code\":11,\"primary\":null,\"recovery_error\":null,"
            "\"holders\":{\"status\":\"not_queried\",\"win32\":null,\"processes\":[]},"
            "\"maintenance\":[],\"reboot_pending\":[]}");
}

TEST(DiagnosticsRecordTest, OutcomesCarryTheirFixedExitCodes) {
  // Several outcomes share a code (committed and repaired are both 0), so the code alone does not
  // identify the outcome.
  const std::tuple<InstallOutcome, std::string_view, int> table[] = {
      {InstallOutcome::committed, "committed", 0},
      {InstallOutcome::repaired, "repaired", 0},
      {InstallOutcome::committed_finalize_pending, "committed_finalize_pending", 5},
      {InstallOutcome::rolled_back, "rolled_back", 10},
      {InstallOutcome::refused, "refused", 11},
      {InstallOutcome::busy, "busy", 12},
      {InstallOutcome::reboot_required, "reboot_required", 13},
      {InstallOutcome::recovery_required, "recovery_required", 14},
      {InstallOutcome::nothing_to_recover, "nothing_to_recover", 15},
      {InstallOutcome::recovery_pending, "recovery_pending", 20},
      {InstallOutcome::recovery_unsupported, "recovery_unsupported", 21},
      {InstallOutcome::removed, "removed", 30},
      {InstallOutcome::removed_reboot_pending, "removed_reboot_pending", 31},
      {InstallOutcome::remove_incomplete, "remove_incomplete", 32},
  };
  // The searched text includes the trailing comma, which proves "exit_code" follows "outcome"
  // directly.
  for (const auto& [outcome, text, code] : table) {
    EXPECT_EQ(model::exit_code(outcome), code) << text;
    const auto record = DiagnosticsRecord::start(Command::apply, "none", outcome);
    EXPECT_EQ(record.exit_code(), code);
    EXPECT_NE(model::write_record(record).find("\"outcome\":\"" + std::string(text) +
                                               "\",\"exit_code\":" + std::to_string(code) + ","),
              std::string::npos)
        << text;
  }
  // The numeric values are pinned because early refusals pass a reason by its number. Index 4 and
  // index 25 of the reasons list below hold exactly these two names.
  EXPECT_EQ(model::reason_text(model::FailureReason::mutex_failed), "mutex_failed");
  EXPECT_EQ(static_cast<int>(model::FailureReason::mutex_failed), 25);
  EXPECT_EQ(static_cast<int>(model::FailureReason::stage_invalid), 4);
  EXPECT_EQ(model::stage_text(InstallStage::repair), "repair");
}

// What a record names by text: whoever reads records of earlier runs depends on these.
TEST(DiagnosticsRecordTest, EveryNameItWrites) {
  // The loop at 515 casts each index to InstallStage, so this list must stay in enum number order.
  const std::string_view stages[] = {"scan",
                                     "plan",
                                     "fence",
                                     "quiesce",
                                     "place",
                                     "configure",
                                     "verify",
                                     "commit",
                                     "finalize",
                                     "rollback",
                                     "remove_plan",
                                     "remove_service",
                                     "remove_runtime",
                                     "remove_maintenance",
                                     "remove_tree",
                                     "remove_registry",
                                     "remove_finalize",
                                     "repair"};
  // In number order: early refusals pass the reason by its number.
  const std::string_view reasons[] = {"invalid_arguments",
                                      "invalid_fault",
                                      "unsafe_object",
                                      "root_mismatch",
                                      "stage_invalid",
                                      "volume_unsupported",
                                      "kind_mismatch",
                                      "pending_reboot_ops",
                                      "foreign_unfinished_journal",
                                      "journal_write_failed",
                                      "journal_corrupt",
                                      "journal_unsupported",
                                      "foreign_identity",
                                      "sharing_violation",
                                      "timeout",
                                      "scm_error",
                                      "service_stop_timeout",
                                      "core_retire_failed",
                                      "endpoint_present",
                                      "process_under_root",
                                      "verify_failed",
                                      "volume_flush_failed",
                                      "registry_failed",
                                      "schedule_failed",
                                      "maintenance_failed",
                                      "mutex_failed"};
  // Builds a refused record carrying only the given fault as primary, so the phase and reason
  // names can be found in the output.
  const auto written = [](const EngineFault& fault) {
    auto record = DiagnosticsRecord::start(Command::apply, "none", InstallOutcome::refused);
    record.primary = fault;
    return model::write_record(record);
  };
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    // The reason is held at timeout so that only the phase text varies between iterations.
    const std::string text =
        written(EngineFault{static_cast<InstallStage>(i), FailureReason::timeout, {}, {}});
    EXPECT_NE(text.find("\"phase\":\"" + std::string(stages[i]) + "\""), std::string::npos)
        << stages[i];
  }
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    const std::string text =
        written(EngineFault{InstallStage::scan, static_cast<FailureReason>(i), {}, {}});
    EXPECT_NE(text.find("\"reason\":\"" + std::string(reasons[i]) + "\""), std::string::npos)
        << reasons[i];
  }

  // The command names the record's file as well.
  const std::pair<Command, std::string_view> commands[] = {
      {Command::apply, "apply"},
      {Command::recover, "recover"},
      {Command::remove, "remove"},
      {Command::repair, "repair"},
  };
  for (const auto& [command, text] : commands) {
    const auto record = DiagnosticsRecord::start(command, kTxid, InstallOutcome::refused);
    EXPECT_NE(model::write_record(record).find("\"command\":\"" + std::string(text) + "\""),
              std::string::npos);
    // The record's file name is "engine-<txid>-<command>.json". The ASCII string is widened char
    // by char into a Path.
    const std::string name = "engine-" + std::string(kTxid) + "-" + std::string(text) + ".json";
    EXPECT_EQ(record_file_name(record), sys::Path(name.begin(), name.end()));
  }

  const std::pair<model::HolderStatus, std::string_view> statuses[] = {
      {model::HolderStatus::not_queried, "{\"status\":\"not_queried\",\"win32\":null,"},
      {model::HolderStatus::ok, "{\"status\":\"ok\",\"win32\":null,"},
      {model::HolderStatus::query_failed, "{\"status\":\"query_failed\",\"win32\":5,"},
  };
  for (const auto& [status, text] : statuses) {
    auto record = DiagnosticsRecord::start(Command::remove, kTxid, InstallOutcome::refused);
    record.holders.status = status;
    if (status == model::HolderStatus::query_failed) record.holders.win32 = 5;
    EXPECT_NE(model::write_record(record).find("\"holders\":" + std::string(text)),
              std::string::npos)
        << text;
  }
}

// A Windows error keeps its code (32) and no rel. The engine's own error text gives a fault with
// no win32 code. A success maps to no fault at all.
TEST(FaultMappingTest, KeepsTheWindowsCodeAndDropsTheText) {
  const common::IoResult<int> locked = common::fail(sys::win32_error(32));
  const common::IoResult<int> own = common::fail(common::io_error(common::IoErrorKind::other, "x"));
  const common::IoResult<int> fine = 5;
  EXPECT_EQ(map_stage_error(locked, InstallStage::place, FailureReason::sharing_violation),
            (EngineFault{InstallStage::place, FailureReason::sharing_violation, 32, std::nullopt}));
  const auto own_fault = map_stage_error(own, InstallStage::place, FailureReason::unsafe_object);
  ASSERT_TRUE(own_fault);
  EXPECT_EQ(own_fault->win32, std::nullopt);
  EXPECT_FALSE(map_stage_error(fine, InstallStage::place, FailureReason::unsafe_object));
  // map_stage_result returns the fault as its error and attaches the given rel; on success it
  // passes the value (7) through unchanged.
  auto mapped = map_stage_result(common::IoResult<int>(common::fail(sys::win32_error(5))),
                                 InstallStage::verify, FailureReason::unsafe_object, "a\\b");
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().rel, std::optional<std::string>("a\\b"));
  EXPECT_EQ(::test_support::value_of(map_stage_result(
                common::IoResult<int>(7), InstallStage::verify, FailureReason::unsafe_object)),
            7);
}

// Each test starts with both the diagnostics folder and the stage folder in place.
class WriteDiagnosticsTest : public ::testing::Test {
 protected:
  WriteDiagnosticsTest() {
    files.add_directories(kDiag);
    files.add_directories(kStage);
  }

  // Reads back the stage folder's diag.txt; the result is nullopt when no pointer was ever
  // written.
  std::optional<std::string> pointer() const {
    return files.contents(std::u16string(kStage) + u"\\diag.txt");
  }

  fake::FakeSystem fake;
  // Bound to the member above; it works only because fake is declared first and so is built first.
  fake::FakeFileSystem& files = fake.files;
};

TEST_F(WriteDiagnosticsTest, WritesTheRecordAndThePointer) {
  const DiagnosticsRecord record = sample_record();
  // The folder is passed in lower case, yet the pointer below carries the casing stored in the
  // file system, so the pointer is built from the folder's final path, not the argument.
  write_diagnostics(files, std::u16string(kStage), u"c:\\apps\\zelvor-install-diagnostics", record);
  const std::u16string path =
      std::u16string(kDiag) + u"\\engine-0123456789abcdef0123456789abcdef-remove.json";
  EXPECT_EQ(files.contents(path), model::write_record(record));
  // The pointer names the record by its final path, without "\\?\", and ends in one line feed.
  EXPECT_EQ(pointer(),
            "C:\\Apps\\Zelvor-Install-Diagnostics\\"
            "engine-0123456789abcdef0123456789abcdef-remove.json\n");
  // A later run of the same txid and command replaces the record.
  auto again = record;
  again.outcome = InstallOutcome::removed;
  // No stage folder is given this time, and only the record is checked.
  write_diagnostics(files, std::nullopt, kDiag, again);
  EXPECT_EQ(files.contents(path), model::write_record(again));
  // A single name left in the folder shows that no temporary survives the replacing write.
  EXPECT_EQ(files.names_in(kDiag).size(), 1u);
  EXPECT_EQ(files.open_handles(), 0u);
}

TEST_F(WriteDiagnosticsTest, NoRecordWithoutATrustedFolderOrAValidTxid) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since none of the captureless lambdas below capture
    // anything.
    void (*prepare)(fake::FakeFileSystem&);
    std::string txid;
  };
  const Case cases[] = {
      {"folder owned by a user",
       [](fake::FakeFileSystem& f) { f.set_owner(kDiag, sys::Owner::other); }, kTxid},
      {"folder is a junction",
       [](fake::FakeFileSystem& f) {
         f.add_directory(u"C:\\Elsewhere");
         f.add_junction(u"C:\\Apps\\Zelvor-Install-Diagnostics-j", u"C:\\Elsewhere");
       },
       kTxid},
      {"31-digit txid", [](fake::FakeFileSystem&) {}, std::string(kTxid).substr(1)},
      {"33-digit txid", [](fake::FakeFileSystem&) {}, std::string(kTxid) + "0"},
      {"upper-case txid", [](fake::FakeFileSystem&) {}, "0123456789ABCDEF0123456789abcdef"},
      {"final path fails",
       [](fake::FakeFileSystem& f) { f.fail(FsOp::final_path, kDiag, sys::kErrorAccessDenied); },
       kTxid},
      {"the write fails",
       [](fake::FakeFileSystem& f) { f.fail(FsOp::move_file, u"", sys::kErrorAccessDenied); },
       kTxid},
  };
  // Each case builds its own file system so that earlier failures and junctions cannot leak
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeFileSystem local;
    local.add_directories(kDiag);
    local.add_directories(kStage);
    c.prepare(local);
    const bool junction = std::string(c.name) == "folder is a junction";
    const sys::Path folder = junction ? u"C:\\Apps\\Zelvor-Install-Diagnostics-j" : kDiag;
    auto record = DiagnosticsRecord::start(Command::apply, c.txid, InstallOutcome::refused);
    write_diagnostics(local, std::u16string(kStage), folder, record);
    // Every refusal must leave the folder empty. The failed-write case is exempt, as names may
    // already exist there when the move fails.
    EXPECT_TRUE(local.names_in(kDiag).empty() || c.name == std::string("the write fails"));
    EXPECT_TRUE(local.names_in(u"C:\\Elsewhere").empty());
    // A refused record still leaves an "unavailable" pointer. In the failed-write case the test
    // expects no pointer file at all.
    EXPECT_EQ(local.contents(std::u16string(kStage) + u"\\diag.txt"),
              c.name == std::string("the write fails")
                  ? std::nullopt
                  : std::optional<std::string>("unavailable\n"));
  }
}

// The absent folder is neither created nor written into; the pointer records "unavailable"
// instead.
TEST_F(WriteDiagnosticsTest, AMissingFolderGivesUnavailableAndIsNeverCreated) {
  write_diagnostics(files, std::u16string(kStage), u"C:\\Apps\\Absent",
                    DiagnosticsRecord::start(Command::apply, kTxid, InstallOutcome::rolled_back));
  EXPECT_FALSE(files.exists(u"C:\\Apps\\Absent"));
  EXPECT_EQ(pointer(), "unavailable\n");
  // A pointer that cannot be written is left as it was.
  files.fail(FsOp::create_file, std::u16string(kStage) + u"\\diag.txt.tmp",
             sys::kErrorAccessDenied);
  write_diagnostics(files, std::u16string(kStage), kDiag,
                    DiagnosticsRecord::start(Command::apply, kTxid, InstallOutcome::rolled_back));
  EXPECT_EQ(pointer(), "unavailable\n");
}

TEST_F(WriteDiagnosticsTest, ATaggedWriteUsesATemporaryOfItsOwn) {
  // A temporary of another refused run, still being written, is left alone.
  const std::u16string record = std::u16string(kDiag) + u"\\engine-none-apply.json";
  files.add_file(record + u".tmp", "another run's half");
  // Holding the other temporary open with read and write sharing stands in for a run still writing
  // it; its content must come through untouched.
  auto held = files.hold(record + u".tmp", sys::kShareRead | sys::kShareWrite);
  write_diagnostics(files, std::nullopt, kDiag,
                    DiagnosticsRecord::start(Command::apply, "none", InstallOutcome::refused),
                    u"4242");
  EXPECT_TRUE(files.contents(record));
  EXPECT_EQ(files.contents(record + u".tmp"), "another run's half");
  EXPECT_FALSE(files.exists(record + u".4242.tmp"));
}

}  // namespace
}  // namespace txn::engine
