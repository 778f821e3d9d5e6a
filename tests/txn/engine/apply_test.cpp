// The command "--apply" end to end over the fakes: a first install and an update with their
// exact marks, every outcome rule (refusals, rollback, a rollback that fails, a finalize left
// pending), the stage whose own journal is unfinished, and a crash right after each mark and at
// each named point of place, rollback and finalize, with the state it leaves for "--recover"
// and a rollback from there back to the byte-identical install, service and registry; a rollback
// that meets the service still starting or stopping, and the order in which a rollback gives back
// the service and the uninstaller.

#include "txn/engine/apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ranges>

#include "common/utf16.h"
#include "tests/common/checked.h"
#include "tests/txn/engine/apply_test_support.h"
#include "tests/txn/fake/crash_points.h"
#include "tests/txn/fake/hooked_file_system.h"
#include "tests/txn/scm/scm_test_support.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/roll_back.h"
#include "txn/engine/run_context.h"
#include "txn/engine/service_steps.h"
#include "txn/fs/stat.h"
#include "txn/model/journal_json.h"
#include "txn/registry/entries.h"
#include "txn/scm/service_query.h"
#include "txn/scm/service_run.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using fake::FsOp;
using model::DiagnosticsRecord;
using model::EngineFault;
using model::FailureReason;
using model::InstallOutcome;
using model::InstallStage;
using model::JournalMark;
using model::MarkKind;
using test_support::kApps;
using test_support::kDiagnostics;
using test_support::kPayload;
using test_support::kRoot;
using test_support::kStage;
using test_support::old_config;
using test_support::tree_of;
using test_support::World;
using test_support::write_as_the_service;
using Call = fake::FakeServiceControl::Call;

const std::u16string kServiceName = u"zelvor_service";
const sys::Path kRecord = kDiagnostics + u"\\engine-0123456789abcdef0123456789abcdef-apply.json";

class ApplyTest : public testing::Test {
 protected:
  ApplyTest() { make_stage(fake); }

  static void make_stage(fake::FakeSystem& f) { test_support::make_stage(f); }
  static void install_old(fake::FakeSystem& f) { test_support::install_old(f); }

  static World world_of(fake::FakeSystem& f) { return test_support::world_of(f); }

  static std::vector<JournalMark> marks_on_disk(fake::FakeSystem& f) {
    auto text = read_journal_file(f.files, kStage);
    if (!text || !*text) return {};
    auto journal = model::read_journal(**text);
    return journal ? journal->marks : std::vector<JournalMark>{};
  }

  // What "--recover" starts from: a context of its own and the journal read back from the disk.
  static RunContext recovered_context(fake::FakeSystem& f) {
    RunContext context = ::test_support::value_of(open_context(f.files, kRoot, kStage));
    const auto text = ::test_support::value_of(read_journal_file(f.files, kStage));
    if (!text) {
      ADD_FAILURE() << "no journal on disk";
      throw ::test_support::UncheckedResult("no journal on disk");
    }
    context.journal = ::test_support::value_of(model::read_journal(*text));
    return context;
  }

  DiagnosticsRecord apply() { return run_apply(system, kRoot, kStage); }

  bool stage_cleaned() const {
    return !fake.files.exists(kPayload) && !fake.files.exists(kStage + u"\\rollback") &&
           !fake.files.exists(kStage + u"\\journal");
  }

  fake::FakeSystem fake;
  sys::System system = fake.system();
};

TEST_F(ApplyTest, AFirstInstallWritesExactlyItsMarksAndCleansItsStage) {
  const DiagnosticsRecord record = apply();
  EXPECT_EQ(record.outcome, InstallOutcome::committed);
  EXPECT_EQ(record.exit_code(), 0);
  EXPECT_EQ(record.txid, test_support::kTxid);
  EXPECT_FALSE(record.primary);
  EXPECT_EQ(record.holders.status, model::HolderStatus::not_queried);

  // The journal is gone with the stage's working folders; the record says how it ended.
  EXPECT_TRUE(stage_cleaned());
  EXPECT_EQ(fake.files.contents(kRecord), model::write_record(record));
  EXPECT_EQ(fake.files.contents(kStage + u"\\diag.txt"),
            "C:\\Apps\\Zelvor-Install-Diagnostics\\engine-"
            "0123456789abcdef0123456789abcdef-apply.json\n");
  EXPECT_EQ(fake.files.contents(kRoot + u"\\resources\\zelvor-service.exe"), "service v2");
  EXPECT_EQ(fake.files.contents(kRoot + u"\\uninstall.exe"), "uninstall v2");
  auto service = scm::query_config(fake.services);
  ASSERT_TRUE(service && *service);
  EXPECT_EQ((*service)->config, model::desired_scm_config("C:\\Apps\\Zelvor"));
  EXPECT_EQ((*service)->state, scm::ServiceRunState::running);
  auto location = registry::read_install_location(registry::machine_registry(fake.registry));
  ASSERT_TRUE(location && *location);
  EXPECT_EQ(**location, u"\"C:\\Apps\\Zelvor\"");
  EXPECT_EQ(test_support::estimated_size(fake), test_support::kibibytes(1));  // 64 bytes
  EXPECT_EQ(fake.files.open_handles(), 0u);
  EXPECT_EQ(fake.services.open_handles(), 0u);
  EXPECT_EQ(fake.registry.open_keys(), 0u);
}

#if defined(ZELVOR_CRASH_POINTS)
TEST_F(ApplyTest, AFirstInstallsMarksAreExactlyThoseOfTheRoad) {
  // Cut after the last mark, the journal is still on disk to be read.
  fake::ArmedCrashPoint armed("mark:finalized");
  EXPECT_THROW(apply(), fake::CrashedAt);
  ASSERT_TRUE(fake.files.exists(kRoot));
  const fs::FileId root_id = fake.files.entry(kRoot)->id;
  EXPECT_EQ(marks_on_disk(fake),
            (std::vector<JournalMark>{MarkKind::planned, JournalMark::root_created(root_id),
                                      MarkKind::placing, MarkKind::configured, MarkKind::committed,
                                      MarkKind::finalizing, MarkKind::finalized}));
}

TEST_F(ApplyTest, AnUpdatesMarksAreExactlyThoseOfTheRoad) {
  install_old(fake);
  fake::ArmedCrashPoint armed("mark:finalized");
  EXPECT_THROW(apply(), fake::CrashedAt);
  EXPECT_EQ(marks_on_disk(fake),
            (std::vector<JournalMark>{MarkKind::planned, MarkKind::fenced, MarkKind::placing,
                                      MarkKind::configured, MarkKind::committed,
                                      MarkKind::finalizing, MarkKind::finalized}));
}
#endif

TEST_F(ApplyTest, AnUpdateEndsTheCoreReplacesTheInstallAndKeepsTheServicesFolders) {
  install_old(fake);
  // A core of the old install still running (outside the service), and a program of the same
  // name elsewhere, which is left alone.
  fake.processes.add(71, u"zelvor-mihomo.exe", kRoot + u"\\zelvor-mihomo.exe");
  fake.files.add_directories(u"C:\\Tools");
  fake.files.add_file(u"C:\\Tools\\zelvor-mihomo.exe", "another");
  fake.processes.add(81, u"zelvor-mihomo.exe", u"C:\\Tools\\zelvor-mihomo.exe");
  const DiagnosticsRecord record = apply();
  EXPECT_EQ(record.outcome, InstallOutcome::committed);
  EXPECT_FALSE(fake.processes.find(71)->running);
  EXPECT_EQ(fake.processes.find(71)->exit_code, 1u);
  EXPECT_TRUE(fake.processes.find(81)->running);
  EXPECT_TRUE(stage_cleaned());
  EXPECT_EQ(fake.files.contents(kRoot + u"\\zelvor-mihomo.exe"), "core v2");
  EXPECT_EQ(fake.files.contents(kRoot + u"\\new\\data\\x.dat"), "added");
  EXPECT_FALSE(fake.files.exists(kRoot + u"\\notes.txt"));
  EXPECT_FALSE(fake.files.exists(kRoot + u"\\old"));
  EXPECT_EQ(fake.files.contents(kRoot +
                                u"\\.zelvor-service-v3\\generation-0000000000000001\\managed.yaml"),
            "generation");
  auto service = scm::query_config(fake.services);
  ASSERT_TRUE(service && *service);
  EXPECT_EQ((*service)->config, model::desired_scm_config("C:\\Apps\\Zelvor"));
  EXPECT_EQ((*service)->state, scm::ServiceRunState::running);
  ASSERT_EQ(fake.service_verifier.calls.size(), 1u);
}

// One row of the outcome rules: how the world is arranged, and how the run must end.
struct OutcomeCase {
  const char* what;
  bool old_install;
  // Changes to the world before the run, then failures injected into the calls of the run.
  std::function<void(fake::FakeSystem&)> arrange;
  std::function<void(fake::FakeSystem&)> inject;
  // What happens while the new service is verified, before the verification answers.
  std::function<void(fake::FakeSystem&)> during_verify;
  InstallOutcome outcome;
  EngineFault primary;
  std::optional<EngineFault> recovery_error;
  // Whether the world after the run must equal the world before it.
  bool unchanged;
  // Whether the stage's working folders are cleaned up.
  bool cleaned;
  // What an administrator does before running again from a fresh payload; given, that run
  // commits.
  std::function<void(fake::FakeSystem&)> mend = {};
};

TEST_F(ApplyTest, EveryOutcomeRule) {
  const auto fault = [](InstallStage phase, FailureReason reason,
                        std::optional<std::uint32_t> win32 = std::nullopt,
                        std::optional<std::string> rel = std::nullopt) {
    return EngineFault{phase, reason, win32, std::move(rel)};
  };
  const sys::Path older = kApps + u"\\.Zelvor-upgrade-00000000000000000000000000000001";
  using F = fake::FakeSystem;
  const auto no_answer = [](F& f) {
    f.service_verifier.result =
        common::fail(common::io_error(common::IoErrorKind::other, "no answer"));
  };
  // What Windows does with a service program that other accounts may change: the service
  // stops during its start with its own code 1202, and the program cannot be proven.
  const auto stops_for_its_program = [](F& f) {
    fake::FakeService& service = *f.services.find(kServiceName);
    service.state = sys::kServiceStopped;
    service.process_id = 0;
    service.running_account.reset();
    service.win32_exit_code = 1066;
    service.specific_exit_code = 1202;
    f.services.proof.refuse =
        common::io_error(common::IoErrorKind::permission_denied, "service_identity_rejected");
  };
  const OutcomeCase cases[] = {
      {"an older stage with an unfinished journal",
       true,
       [&](F& f) {
         f.files.add_directories(older + u"\\journal");
         f.files.add_file(older + u"\\journal\\txn.json", "{}");
       },
       {},
       {},
       InstallOutcome::recovery_pending,
       fault(InstallStage::scan, FailureReason::foreign_unfinished_journal, {},
             ".Zelvor-upgrade-00000000000000000000000000000001"),
       {},
       true,
       false},
      // The sweep comes before anything else is read: the older stage is named, not the service.
      {"an older stage with an unfinished journal, and the service starting",
       true,
       [&](F& f) {
         f.files.add_directories(older + u"\\journal");
         f.files.add_file(older + u"\\journal\\txn.json", "{}");
         f.services.find(kServiceName)->state = sys::kServiceStartPending;
         f.services.find(kServiceName)->pending_left = 1 << 20;
       },
       {},
       {},
       InstallOutcome::recovery_pending,
       fault(InstallStage::scan, FailureReason::foreign_unfinished_journal, {},
             ".Zelvor-upgrade-00000000000000000000000000000001"),
       {},
       true,
       false},
      {"the service cannot be read",
       true,
       {},
       [](F& f) { f.services.fail(Call::open_manager, sys::kErrorAccessDenied); },
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::scm_error, sys::kErrorAccessDenied),
       {},
       true,
       true},
      {"the service is starting",
       true,
       [](F& f) {
         f.services.find(kServiceName)->state = sys::kServiceStartPending;
         f.services.find(kServiceName)->pending_left = 1 << 20;
       },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::scm_error),
       {},
       true,
       true},
      {"the install location cannot be read",
       true,
       {},
       [](F& f) {
         f.registry.inject(fake::FakeRegistry::Call::open_key,
                           std::u16string(registry::kUninstallKey), sys::kErrorAccessDenied);
       },
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::registry_failed, sys::kErrorAccessDenied),
       {},
       true,
       true},
      {"the install location names another folder",
       true,
       [](F& f) {
         ASSERT_TRUE(registry::write_entries(registry::machine_registry(f.registry),
                                             u"C:\\Apps\\Other", 1));
       },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::root_mismatch),
       {},
       true,
       true},
      {"the installed service runs another root's binary",
       false,
       [](F& f) {
         f.services.install_running(
             kServiceName,
             fake::FakeServiceControl::record(u"\"C:\\Other\\resources\\zelvor-service.exe\""));
       },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::root_mismatch),
       {},
       true,
       true},
      // Changed by "sc config obj=" while the service runs: the process keeps LocalSystem until
      // its next start, but the configuration can no longer be proven the install's own. Nothing
      // is written, and the service is neither disabled nor stopped.
      {"the service's account changed by hand",
       true,
       [](F& f) {
         fake::FakeService& service = *f.services.find(kServiceName);
         service.config.start_type = 2;  // auto
         service.config.account = u"NT AUTHORITY\\LocalService";
       },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::foreign_identity),
       {},
       true,
       true,
       [](F& f) { f.services.find(kServiceName)->config.account = u"LocalSystem"; }},
      // A stopped service whose image is gone (its folder deleted by hand) cannot be proven either.
      {"the service's image cannot be proven",
       true,
       [](F& f) {
         fake::FakeService& service = *f.services.find(kServiceName);
         service.state = sys::kServiceStopped;
         service.process_id = 0;
         f.services.proof.refuse =
             common::io_error(common::IoErrorKind::permission_denied, "service_identity_rejected");
       },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::foreign_identity),
       {},
       true,
       true},
      // A removal that ended 31 while another program (the Services console) held the service:
      // it stays, marked for deletion, with its image gone, until that program lets go; then the
      // apply is a first install.
      {"a service still marked for deletion that another program holds",
       true,
       [](F& f) {
         fake::FakeService& service = *f.services.find(kServiceName);
         service.state = sys::kServiceStopped;
         service.process_id = 0;
         service.marked_for_delete = true;
         f.services.hold_open(kServiceName);
         f.services.proof.refuse =
             common::io_error(common::IoErrorKind::permission_denied, "service_identity_rejected");
       },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::foreign_identity),
       {},
       true,
       true,
       [](F& f) {
         f.services.proof.refuse.reset();
         f.services.release(kServiceName);
         ASSERT_EQ(f.services.find(kServiceName), nullptr);
       }},
      {"a pending rename under the root",
       true,
       [](F& f) {
         ASSERT_TRUE(
             f.files.move_file(kRoot + u"\\notes.txt", std::nullopt, sys::kMoveDelayUntilReboot));
       },
       {},
       {},
       InstallOutcome::reboot_required,
       fault(InstallStage::plan, FailureReason::pending_reboot_ops),
       {},
       true,
       true},
      {"a volume without hard links",
       true,
       [](F& f) { f.files.set_volume_flags(u'C', sys::kVolumeSupportsPosixUnlinkRename); },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::volume_unsupported),
       {},
       true,
       true},
      {"a folder where the payload has a file",
       true,
       [](F& f) { f.files.add_directories(kRoot + u"\\readme.txt"); },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::kind_mismatch),
       {},
       true,
       true},
      // An editor's lock file: its name cannot be recorded, the folder that holds it is.
      {"a name the installer refuses in an installed folder",
       true,
       [](F& f) { f.files.add_file(kRoot + u"\\old\\~$notes.txt", "lock"); },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::unsafe_object, {}, "old"),
       {},
       true,
       true,
       [](F& f) {
         ASSERT_TRUE(f.files.move_file(kRoot + u"\\old\\~$notes.txt", kApps + u"\\~$notes.txt", 0));
       }},
      {"a name the installer refuses in the root itself",
       true,
       [](F& f) { f.files.add_file(kRoot + u"\\~$draft.docx", "lock"); },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::unsafe_object),
       {},
       true,
       true,
       [](F& f) {
         ASSERT_TRUE(f.files.move_file(kRoot + u"\\~$draft.docx", kApps + u"\\~$draft.docx", 0));
       }},
      // Not below the root: no folder there to name.
      {"a name the installer refuses in the payload",
       true,
       [](F& f) { f.files.add_file(kPayload + u"\\new\\~$x.dat", "lock"); },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::unsafe_object),
       {},
       true,
       true},
      {"a root owned by an ordinary user",
       true,
       [](F& f) { f.files.set_owner(kRoot, sys::Owner::other); },
       {},
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::unsafe_object),
       {},
       true,
       true},
      {"the mark planned cannot be written",
       true,
       {},
       [](F& f) {
         f.files.fail(FsOp::create_directory, kStage + u"\\journal", sys::kErrorAccessDenied);
       },
       {},
       InstallOutcome::refused,
       fault(InstallStage::plan, FailureReason::journal_write_failed, sys::kErrorAccessDenied),
       {},
       true,
       true},
      {"the root cannot be created",
       false,
       {},
       [](F& f) { f.files.fail(FsOp::create_directory, kRoot, sys::kErrorAccessDenied); },
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::plan, FailureReason::unsafe_object, sys::kErrorAccessDenied),
       {},
       true,
       true},
      {"the service cannot be disabled",
       true,
       {},
       [](F& f) { f.services.fail(Call::change_config, sys::kErrorAccessDenied); },
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::fence, FailureReason::scm_error, sys::kErrorAccessDenied),
       {},
       true,
       true},
      {"a program running from the root",
       true,
       {},
       [](F& f) { f.processes.add(72, u"zelvor-client.exe", kRoot + u"\\zelvor-client.exe"); },
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::quiesce, FailureReason::process_under_root),
       {},
       true,
       true},
      {"an old install's pipe still served",
       true,
       {},
       [](F& f) { f.processes.old_pipe_present = true; },
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::quiesce, FailureReason::endpoint_present),
       {},
       true,
       true},
      {"a core that cannot be ended",
       true,
       {},
       [](F& f) {
         f.processes.add(71, u"zelvor-mihomo.exe", kRoot + u"\\zelvor-mihomo.exe")
             .ignores_terminate = true;
       },
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::quiesce, FailureReason::core_retire_failed),
       {},
       true,
       true},
      {"a program started from the root while the new service is verified",
       true,
       {},
       no_answer,
       [](F& f) { f.processes.add(73, u"zelvor-client.exe", kRoot + u"\\zelvor-client.exe"); },
       InstallOutcome::recovery_pending,
       fault(InstallStage::verify, FailureReason::verify_failed),
       fault(InstallStage::rollback, FailureReason::core_retire_failed),
       false,
       false},
      {"the service does not stop",
       true,
       {},
       [](F& f) { f.services.find(kServiceName)->stop_pending_polls = 1 << 20; },
       {},
       InstallOutcome::recovery_pending,
       fault(InstallStage::quiesce, FailureReason::service_stop_timeout),
       // The rollback finds the service still stopping.
       fault(InstallStage::rollback, FailureReason::scm_error),
       false,
       false},
      {"the new service fails its verification",
       true,
       {},
       no_answer,
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::verify, FailureReason::verify_failed),
       {},
       true,
       true},
      // Stopped by an administrator but set to start automatically: it is given back stopped.
      {"the old service stopped, and the new service fails its verification",
       true,
       [](F& f) {
         fake::FakeService& service = *f.services.find(kServiceName);
         service.state = sys::kServiceStopped;
         service.process_id = 0;
         service.config.start_type = 2;  // auto
       },
       no_answer,
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::verify, FailureReason::verify_failed),
       {},
       true,
       true},
      {"a first install whose service fails its verification",
       false,
       {},
       no_answer,
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::verify, FailureReason::verify_failed),
       {},
       true,
       true},
      // A new service program that other accounts may change (copied into a stage folder that
      // let them change what it holds) stops the new service at once with its own code 1202,
      // and from then on the proof of the placed program refuses it. The rollback sends the
      // stopped service no stop: its configuration, the one this run gave it, shows it the
      // install's own, and the install is put back as it was.
      {"the new service's program is one other accounts may change",
       true,
       {},
       no_answer,
       stops_for_its_program,
       InstallOutcome::rolled_back,
       fault(InstallStage::verify, FailureReason::verify_failed),
       {},
       true,
       true},
      {"a first install whose service's program other accounts may change",
       false,
       {},
       no_answer,
       stops_for_its_program,
       InstallOutcome::rolled_back,
       fault(InstallStage::verify, FailureReason::verify_failed),
       {},
       true,
       true},
      // The service's folders keep the case they were made with; the rollback still knows them.
      {"the service's store named in capitals, and the new service fails its verification",
       true,
       [](F& f) {
         ASSERT_TRUE(f.files.move_file(kRoot + u"\\.zelvor-service-v3",
                                       kRoot + u"\\.Zelvor-Service-V3", 0));
       },
       no_answer,
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::verify, FailureReason::verify_failed),
       {},
       true,
       true},
      // Another (empty) folder put in place of the root the run made is not the run's to delete.
      {"a first install whose root is replaced while its service is verified",
       false,
       {},
       no_answer,
       [](F& f) {
         ASSERT_TRUE(f.files.move_file(kRoot, kApps + u"\\Zelvor-moved", 0));
         f.files.add_directory(kRoot);
       },
       InstallOutcome::recovery_pending,
       fault(InstallStage::verify, FailureReason::verify_failed),
       fault(InstallStage::rollback, FailureReason::foreign_identity),
       false,
       false},
      // A link stands where the payload has a folder, or a file: the link is retired before the
      // folder is made (or the file added) at its name, so only an undo newest first finds each
      // entry as its operation left it and puts the link back.
      {"a link where the payload has a folder, and the new service fails its verification",
       true,
       [](F& f) {
         f.files.add_directories(u"C:\\Elsewhere");
         f.files.add_junction(kRoot + u"\\new", u"C:\\Elsewhere");
       },
       no_answer,
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::verify, FailureReason::verify_failed),
       {},
       true,
       true},
      {"a link where the payload has a file, and the new service fails its verification",
       true,
       [](F& f) {
         f.files.add_directories(u"C:\\Elsewhere");
         f.files.add_file(u"C:\\Elsewhere\\target.txt", "not ours");
         f.files.add_symlink(kRoot + u"\\readme.txt", u"C:\\Elsewhere\\target.txt", false);
       },
       no_answer,
       {},
       InstallOutcome::rolled_back,
       fault(InstallStage::verify, FailureReason::verify_failed),
       {},
       true,
       true},
      {"a failed verification whose rollback fails too",
       true,
       {},
       no_answer,
       // The old service cannot be given back its configuration (nor disabled again).
       [](F& f) { f.services.fail(Call::change_config, sys::kErrorAccessDenied, 1 << 20); },
       InstallOutcome::recovery_pending,
       fault(InstallStage::verify, FailureReason::verify_failed),
       fault(InstallStage::rollback, FailureReason::scm_error, sys::kErrorAccessDenied),
       false,
       false},
      {"the registry refuses its entries after the commit",
       true,
       {},
       [](F& f) {
         f.registry.inject(fake::FakeRegistry::Call::set_value,
                           std::u16string(registry::kCommandKey), sys::kErrorAccessDenied);
       },
       {},
       InstallOutcome::committed_finalize_pending,
       fault(InstallStage::finalize, FailureReason::registry_failed, sys::kErrorAccessDenied),
       {},
       false,
       false},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake::FakeSystem local;
    make_stage(local);
    if (c.old_install) install_old(local);
    if (c.arrange) c.arrange(local);
    const World before = world_of(local);
    if (c.inject) c.inject(local);
    test_support::HookedVerifier verifier(local.service_verifier, [&] {
      write_as_the_service(local.files);
      if (c.during_verify) c.during_verify(local);
    });
    sys::System local_system = test_support::hooked_system(local, verifier);
    const DiagnosticsRecord record = run_apply(local_system, kRoot, kStage);
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.primary, c.primary);
    EXPECT_EQ(record.recovery_error, c.recovery_error);
    EXPECT_EQ(local.files.contents(kRecord), model::write_record(record));
    if (c.unchanged) {
      EXPECT_TRUE(world_of(local) == before);
    }
    EXPECT_EQ(!local.files.exists(kPayload), c.cleaned);
    EXPECT_EQ(local.files.open_handles(), 0u);
    EXPECT_EQ(local.services.open_handles(), 0u);

    if (c.mend) {
      c.mend(local);
      if (!local.files.exists(kPayload)) {
        test_support::put_tree(local.files, kPayload, test_support::kNewPayload);
      }
      EXPECT_EQ(run_apply(local_system, kRoot, kStage).outcome, InstallOutcome::committed);
    }
  }
}

// Under the policy that gives what an administrator creates to their own account ("Object
// creator"), every folder a run makes is still Administrators': the service refuses a program
// folder of any other owner, and the installer a stage folder. The stage, its payload and the
// old install are made beforehand as an administrator must make them; every folder found later,
// in the root and in the stage, while the new service is verified and once the run has ended,
// is one the run made.
TEST_F(ApplyTest, EveryFolderARunMakesIsAdministratorsWhateverTheDefaultOwner) {
  for (const bool old_install : {false, true}) {
    SCOPED_TRACE(old_install ? "update" : "first install");
    fake::FakeSystem local;
    make_stage(local);
    if (old_install) install_old(local);
    local.files.set_default_owner(sys::Owner::other);
    std::vector<sys::Path> folders;
    std::vector<sys::Path> foreign;
    const std::function<void(const sys::Path&)> walk = [&](const sys::Path& folder) {
      for (const sys::Path& name : local.files.names_in(folder)) {
        const sys::Path path = folder + u"\\" + name;
        const auto entry = local.files.entry(path);
        if (!entry || entry->kind != fake::FakeKind::directory) continue;
        folders.push_back(path);
        if (entry->owner != sys::Owner::administrators) foreign.push_back(path);
        walk(path);
      }
    };
    test_support::HookedVerifier verifier(local.service_verifier, [&] { walk(kApps); });
    sys::System local_system = test_support::hooked_system(local, verifier);
    EXPECT_EQ(run_apply(local_system, kRoot, kStage).outcome, InstallOutcome::committed);
    // The folders the run made and kept, or made for a while.
    for (const sys::Path& made :
         {kRoot, kRoot + u"\\new", kRoot + u"\\new\\data", kStage + u"\\journal"}) {
      EXPECT_NE(std::ranges::find(folders, made), folders.end())
          << common::utf16_to_utf8_lossy(made);
    }
    if (old_install) {
      EXPECT_NE(std::ranges::find(folders, kStage + u"\\rollback\\resources"), folders.end());
    } else {
      EXPECT_NE(std::ranges::find(folders, kRoot + u"\\resources"), folders.end());
    }
    walk(kApps);
    EXPECT_TRUE(foreign.empty()) << common::utf16_to_utf8_lossy(foreign.front());
  }
}

TEST_F(ApplyTest, AHeldFileDuringPlaceRollsBackAndNamesItsHolder) {
  install_old(fake);
  const World before = world_of(fake);
  auto held = fake.files.hold(kRoot + u"\\notes.txt", sys::kShareRead);
  fake.restart_manager.holders[kRoot + u"\\notes.txt"] = {321};
  fake.restart_manager.images[321] = u"C:\\Windows\\notepad.exe";
  const DiagnosticsRecord record = apply();
  EXPECT_EQ(record.outcome, InstallOutcome::rolled_back);
  EXPECT_EQ(record.exit_code(), 10);
  EXPECT_EQ(record.primary, (EngineFault{InstallStage::place, FailureReason::sharing_violation,
                                         sys::kErrorSharingViolation, "notes.txt"}));
  EXPECT_EQ(record.holders.status, model::HolderStatus::ok);
  EXPECT_EQ(record.holders.processes, (std::vector<model::HolderProcess>{{321, "notepad.exe"}}));
  EXPECT_TRUE(world_of(fake) == before);
  EXPECT_TRUE(stage_cleaned());

  // A holder query that fails is recorded with its code.
  fake::FakeSystem again;
  make_stage(again);
  install_old(again);
  auto held_again = again.files.hold(kRoot + u"\\notes.txt", sys::kShareRead);
  again.restart_manager.start_error = sys::kErrorAccessDenied;
  sys::System system_again = again.system();
  EXPECT_EQ(run_apply(system_again, kRoot, kStage).holders,
            (model::HolderReport{model::HolderStatus::query_failed, sys::kErrorAccessDenied, {}}));
}

TEST_F(ApplyTest, RefusalsBeforeTheStageIsTrustedWriteNothing) {
  // The installer copied into the stage under another name: no record at all.
  fake.program.set_module_file_name(kStage + u"\\setup.exe");
  DiagnosticsRecord record = apply();
  EXPECT_EQ(record.outcome, InstallOutcome::refused);
  EXPECT_EQ(record.txid, "none");
  EXPECT_EQ(record.primary, (EngineFault{InstallStage::scan, FailureReason::stage_invalid,
                                         std::nullopt, std::nullopt}));
  EXPECT_FALSE(fake.files.exists(kRecord));
  EXPECT_FALSE(fake.files.exists(kStage + u"\\diag.txt"));

  // A stage beside another parent, or owned by an ordinary user: refused, no record, no cleanup.
  const sys::Path elsewhere = u"C:\\Other\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef";
  fake.files.add_directories(elsewhere + u"\\payload");
  fake.program.set_module_file_name(elsewhere + u"\\zelvor-service-install.exe");
  record = run_apply(system, kRoot, elsewhere);
  EXPECT_EQ(record.outcome, InstallOutcome::refused);
  EXPECT_EQ(record.txid, test_support::kTxid);
  EXPECT_TRUE(fake.files.exists(elsewhere + u"\\payload"));

  fake.program.set_module_file_name(kStage + u"\\zelvor-service-install.exe");
  fake.files.set_owner(kStage, sys::Owner::other);
  record = apply();
  EXPECT_EQ(record.primary, (EngineFault{InstallStage::scan, FailureReason::stage_invalid,
                                         std::nullopt, std::nullopt}));
  EXPECT_TRUE(fake.files.exists(kPayload));
  EXPECT_FALSE(fake.files.exists(kRecord));
  EXPECT_FALSE(fake.files.exists(kStage + u"\\diag.txt"));
  EXPECT_FALSE(fake.files.exists(kRoot));
}

#if defined(ZELVOR_CRASH_POINTS)
// An apply cut at a point, and the state it leaves on disk and in the service.
struct CrashCase {
  const char* point;
  bool old_install;
  std::vector<MarkKind> marks;  // root_created is checked apart
  // The files placed (the new payload in the root) or not yet.
  bool placed;
  // The service as the cut leaves it: its start type and whether it runs.
  std::string start_type;
  bool running;
  bool registry_written;
};

TEST_F(ApplyTest, ACrashAfterEachMarkLeavesWhatRecoverExpectsAndRollsBackFromThere) {
  using M = MarkKind;
  const CrashCase cases[] = {
      {"mark:planned", false, {M::planned}, false, "", false, false},
      {"mark:root_created", false, {M::planned, M::root_created}, false, "", false, false},
      {"mark:placing", false, {M::planned, M::root_created, M::placing}, false, "", false, false},
      {"mark:configured",
       false,
       {M::planned, M::root_created, M::placing, M::configured},
       true,
       "auto",
       false,
       false},
      {"mark:planned", true, {M::planned}, false, "demand", true, false},
      {"mark:fenced", true, {M::planned, M::fenced}, false, "disabled", true, false},
      {"mark:placing", true, {M::planned, M::fenced, M::placing}, false, "disabled", false, false},
      {"mark:configured",
       true,
       {M::planned, M::fenced, M::placing, M::configured},
       true,
       "auto",
       false,
       false},
      {"mark:committed",
       true,
       {M::planned, M::fenced, M::placing, M::configured, M::committed},
       true,
       "auto",
       true,
       false},
      {"mark:finalizing",
       true,
       {M::planned, M::fenced, M::placing, M::configured, M::committed, M::finalizing},
       true,
       "auto",
       true,
       false},
      {"mark:finalized",
       true,
       {M::planned, M::fenced, M::placing, M::configured, M::committed, M::finalizing,
        M::finalized},
       true,
       "auto",
       true,
       true},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.old_install ? " (update)" : " (first install)"));
    fake::FakeSystem local;
    make_stage(local);
    if (c.old_install) install_old(local);
    const World before = world_of(local);
    sys::System local_system = local.system();
    {
      fake::ArmedCrashPoint armed(c.point);
      EXPECT_THROW(run_apply(local_system, kRoot, kStage), fake::CrashedAt);
    }

    // The journal on disk holds exactly the marks up to the cut.
    std::vector<MarkKind> kinds;
    for (const JournalMark& mark : marks_on_disk(local)) kinds.push_back(mark.kind);
    EXPECT_EQ(kinds, c.marks);
    // No record: the run never got to its end.
    EXPECT_FALSE(local.files.exists(kRecord));
    EXPECT_TRUE(local.files.exists(kPayload));
    // The files: untouched until placing starts, the payload in the root once configured.
    if (c.placed) {
      EXPECT_EQ(local.files.contents(kRoot + u"\\zelvor-mihomo.exe"), "core v2");
    } else if (c.old_install) {
      EXPECT_EQ(tree_of(local.files, kRoot), before.root);
    } else {
      EXPECT_FALSE(local.files.exists(kRoot + u"\\zelvor-mihomo.exe"));
    }
    // The service.
    auto service = scm::query_config(local.services);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->has_value(), !c.start_type.empty());
    if (*service) {
      EXPECT_EQ((*service)->config.start_type, c.start_type);
      EXPECT_EQ((*service)->state == scm::ServiceRunState::running, c.running);
    }
    EXPECT_EQ(local.registry.stored() != before.registry, c.registry_written);
    if (c.registry_written) {
      EXPECT_EQ(local.files.exists(kRoot + u"\\old"), false);
    }

    // Before the commit, a rollback from the journal on disk gives everything back.
    const bool committed = std::ranges::find(c.marks, M::committed) != c.marks.end();
    if (committed) continue;
    RunContext recovered = recovered_context(local);
    ASSERT_TRUE(roll_back(local_system, recovered));
    EXPECT_TRUE(world_of(local) == before);
    const auto marks = marks_on_disk(local);
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.back(), JournalMark(M::rolled_back));
    EXPECT_EQ(local.files.open_handles(), 0u);
  }
}

TEST_F(ApplyTest, ACrashInsidePlaceOrRollbackIsRolledBackByRunningTheRollbackAgain) {
  // The points, and whether a first install and an update reach them.
  // What a rollback run again finds at that cut. Two cuts of a first install are left to
  // "--recover" itself rather than to a second rollback: a root made but not yet marked (recover
  // finds it empty with no id recorded and removes it), and a root already removed (recover finds
  // it missing and closes the journal).
  enum class After { rolls_back, empty_root_left, root_gone };
  struct Point {
    const char* name;
    bool first_install;
    bool update;
    After after = After::rolls_back;
    // The payload item whose move fails at once, so that place stops right after a backup link.
    const char16_t* unmovable = nullptr;
  };
  const Point points[] = {
      {"plan:root_made", true, false, After::empty_root_left},
      {"place:backup_linked", false, true},
      {"place:moved_into_place", true, true},
      {"place:moved_to_rollback", false, true},
      {"place:folder_made", true, true},
      {"configure:service_configured", true, true},
      {"mark:rolling_back", true, true},
      {"rollback:backup_link_dropped", false, true, After::rolls_back, u"\\uninstall.exe"},
      {"rollback:op_undone", true, true},
      {"rollback:folder_entry_trashed", true, true},
      {"rollback:before_service_restore", true, true},
      {"rollback:service_restored", true, true},
      {"rollback:root_removed", true, false, After::root_gone},
  };
  for (const bool old_install : {true, false}) {
    for (const Point& at : points) {
      const char* point = at.name;
      SCOPED_TRACE(std::string(point) + (old_install ? " (update)" : " (first install)"));
      fake::FakeSystem local;
      make_stage(local);
      if (old_install) install_old(local);
      const World before = world_of(local);
      // The new service writes its log and a file into a folder the apply created, then fails:
      // the apply rolls back, and a cut inside the rollback is reached.
      local.service_verifier.result =
          common::fail(common::io_error(common::IoErrorKind::other, "no answer"));
      test_support::HookedVerifier failing(local.service_verifier,
                                           [&] { write_as_the_service(local.files); });
      sys::System local_system = test_support::hooked_system(local, failing);
      if (at.unmovable) {
        local.files.fail(FsOp::set_rename, kPayload + at.unmovable, sys::kErrorInvalidParameter);
      }
      bool crashed = false;
      {
        fake::ArmedCrashPoint armed(point);
        try {
          (void)run_apply(local_system, kRoot, kStage);
        } catch (const fake::CrashedAt&) {
          crashed = true;
        }
      }
      ASSERT_EQ(crashed, old_install ? at.update : at.first_install);
      if (!crashed) continue;
      model::Journal cut;
      cut.marks = marks_on_disk(local);
      EXPECT_FALSE(model::is_finished(cut));
      if (at.after == After::root_gone) {
        EXPECT_TRUE(world_of(local) == before);
        continue;
      }
      RunContext recovered = recovered_context(local);
      ASSERT_TRUE(roll_back(local_system, recovered));
      World after = world_of(local);
      if (at.after == After::empty_root_left) {
        EXPECT_TRUE(after.root_exists && after.root.empty());
        after.root_exists = false;
      }
      EXPECT_TRUE(after == before);
      EXPECT_EQ(local.files.open_handles(), 0u);
    }
  }
}
#endif

TEST_F(ApplyTest, AStageWhoseOwnJournalIsUnfinishedIsLeftForRecover) {
  install_old(fake);
  // An earlier run from this very stage was cut after it had placed some files.
  {
#if defined(ZELVOR_CRASH_POINTS)
    fake::ArmedCrashPoint armed("place:moved_into_place");
    EXPECT_THROW(apply(), fake::CrashedAt);
#else
    GTEST_SKIP() << "needs crash points";
#endif
  }
  const auto journal_text = fake.files.contents(journal_file_path(kStage));
  ASSERT_TRUE(journal_text);
  const auto rollback = tree_of(fake.files, kStage + u"\\rollback");
  ASSERT_FALSE(rollback.empty());
  const World cut = world_of(fake);
  const auto payload = tree_of(fake.files, kPayload);

  const DiagnosticsRecord record = apply();
  EXPECT_EQ(record.outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(record.exit_code(), 20);
  EXPECT_EQ(record.primary,
            (EngineFault{InstallStage::scan, FailureReason::foreign_unfinished_journal,
                         std::nullopt, ".Zelvor-upgrade-0123456789abcdef0123456789abcdef"}));
  // Nothing was scanned, written, swept or cleaned: the journal, the backups, the payload, the
  // root and the service are as the cut left them.
  EXPECT_EQ(fake.files.contents(journal_file_path(kStage)), journal_text);
  EXPECT_EQ(tree_of(fake.files, kStage + u"\\rollback"), rollback);
  EXPECT_EQ(tree_of(fake.files, kPayload), payload);
  EXPECT_TRUE(world_of(fake) == cut);
  EXPECT_EQ(fake.files.contents(kRecord), model::write_record(record));

  // A stage whose journal is unreadable is left alone the same way.
  fake::FakeSystem corrupt;
  make_stage(corrupt);
  corrupt.files.add_directories(kStage + u"\\journal");
  corrupt.files.add_file(journal_file_path(kStage), "not a journal");
  sys::System corrupt_system = corrupt.system();
  EXPECT_EQ(run_apply(corrupt_system, kRoot, kStage).outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(corrupt.files.contents(journal_file_path(kStage)), "not a journal");
  EXPECT_FALSE(corrupt.files.exists(kRoot));

  // A finished journal of an earlier run from this stage is no obstacle.
  fake::FakeSystem finished;
  make_stage(finished);
  model::Journal old;
  old.txid = test_support::kTxid;
  old.stage.file_id = fs::FileId{0, 1};
  old.marks = {MarkKind::planned, MarkKind::rolled_back};
  finished.files.add_directories(kStage + u"\\journal");
  finished.files.add_file(journal_file_path(kStage),
                          ::test_support::value_of(model::write_journal(old)));
  sys::System finished_system = finished.system();
  EXPECT_EQ(run_apply(finished_system, kRoot, kStage).outcome, InstallOutcome::committed);
}

// The fake clock with a hook that runs before every sleep: the world changes while a wait goes on.
class HookedClock final : public sys::Clock {
 public:
  HookedClock(fake::FakeClock& inner, std::function<void()> hook)
      : inner_(inner), hook_(std::move(hook)) {}
  Instant now() override { return inner_.now(); }
  void sleep(Duration duration) override {
    if (hook_) hook_();
    inner_.sleep(duration);
  }

 private:
  fake::FakeClock& inner_;
  std::function<void()> hook_;
};

// The calls that start, stop or reconfigure the service, in their order.
std::vector<Call> service_road(const fake::FakeServiceControl& services, std::size_t from = 0) {
  std::vector<Call> road;
  for (std::size_t i = from; i < services.calls.size(); ++i) {
    const Call call = services.calls[i];
    if (call == Call::change_config || call == Call::control_stop || call == Call::start ||
        call == Call::create_service || call == Call::delete_service) {
      road.push_back(call);
    }
  }
  return road;
}

// A plan whose journal could be written but never read back would block every later run: it is
// refused before anything is written, and a journal that fits exactly goes through.
TEST_F(ApplyTest, APlanWhoseJournalCouldNotBeReadBackIsRefusedBeforeAnythingIsWritten) {
  for (const bool old_install : {true, false}) {
    SCOPED_TRACE(old_install ? "update" : "first install");
    // The size of this plan's journal before its first mark, from planning alone.
    std::uint64_t unmarked = 0;
    {
      fake::FakeSystem probe;
      make_stage(probe);
      if (old_install) install_old(probe);
      sys::System probe_system = probe.system();
      auto installed = query_service_stable(probe_system);
      ASSERT_TRUE(installed);
      RunContext context = test_support::apply_context();
      ASSERT_TRUE(scan_and_plan(probe_system, context, *installed));
      model::Journal journal = *context.journal;
      journal.marks.clear();
      unmarked = ::test_support::value_of(model::write_journal(journal)).size();
    }
    const std::uint64_t fits = unmarked + kJournalMarkRoom;

    fake::FakeSystem local;
    make_stage(local);
    if (old_install) install_old(local);
    const World before = world_of(local);
    local.services.calls.clear();
    sys::System local_system = local.system();
    DiagnosticsRecord record = run_apply_with_journal_limit(local_system, kRoot, kStage, fits - 1);
    EXPECT_EQ(record.outcome, InstallOutcome::refused);
    EXPECT_EQ(record.exit_code(), 11);
    EXPECT_EQ(record.primary, (EngineFault{InstallStage::plan, FailureReason::unsafe_object,
                                           std::nullopt, std::nullopt}));
    EXPECT_FALSE(record.recovery_error);
    // Nothing written or changed: no journal, no root, the service neither disabled nor stopped.
    EXPECT_FALSE(local.files.exists(kStage + u"\\journal"));
    EXPECT_TRUE(world_of(local) == before);
    EXPECT_EQ(service_road(local.services), std::vector<Call>{});
    EXPECT_EQ(local.files.contents(kRecord), model::write_record(record));
    EXPECT_EQ(local.files.open_handles(), 0u);

    fake::FakeSystem exact;
    make_stage(exact);
    if (old_install) install_old(exact);
    sys::System exact_system = exact.system();
    EXPECT_EQ(run_apply_with_journal_limit(exact_system, kRoot, kStage, fits).outcome,
              InstallOutcome::committed);
  }
}

// The rollback decides on the service as it is once its start or stop has ended and nobody can
// start it any more (it is disabled), and the starts, stops and changes it makes show that.
TEST_F(ApplyTest, ARollbackWaitsForAServiceThatIsStillStartingOrStopping) {
  using F = fake::FakeSystem;
  struct Case {
    const char* what;
    // Before the run, once the rollback has begun (run before each of its sleeps), and while the
    // new service is verified (which then fails).
    std::function<void(F&)> arrange;
    std::function<void(F&)> once_rolling_back;
    std::function<void(F&)> during_verify;
    InstallOutcome outcome;
    EngineFault primary;
    std::optional<EngineFault> recovery_error;
    // Starts, stops and changes of the service from the start of the run.
    std::vector<Call> road;
    // How long the run waited on the fake clock, where that is the point.
    std::optional<sys::Clock::Duration> waited = std::nullopt;
  };
  const auto service = [](F& f) -> fake::FakeService& { return *f.services.find(kServiceName); };
  const auto no_answer = [](F& f) {
    f.service_verifier.result =
        common::fail(common::io_error(common::IoErrorKind::other, "no answer"));
  };
  const EngineFault stop_timeout{InstallStage::quiesce, FailureReason::service_stop_timeout,
                                 std::nullopt, std::nullopt};
  const EngineFault not_verified{InstallStage::verify, FailureReason::verify_failed, std::nullopt,
                                 std::nullopt};
  const EngineFault still_changing{InstallStage::rollback, FailureReason::scm_error, std::nullopt,
                                   std::nullopt};
  const Call cc = Call::change_config;
  const Call stop = Call::control_stop;
  const Call start = Call::start;
  const Case cases[] = {
      {"the old service ends its stop after the fence gave up",
       [&](F& f) { service(f).stop_pending_polls = 1 << 20; },
       [&](F& f) { service(f).pending_left = std::min(service(f).pending_left, 3); },
       {},
       InstallOutcome::rolled_back,
       stop_timeout,
       {},
       // Fence: disable, stop. Rollback: disable again (stopped, so no stop), restore, start.
       {cc, stop, cc, cc, start}},
      {"the new service is still starting when its verification fails",
       [&](F& f) {
         no_answer(f);
         service(f).start_pending_polls = 3;
       },
       {},
       [&](F& f) { EXPECT_EQ(service(f).state, sys::kServiceStartPending); },
       InstallOutcome::rolled_back,
       not_verified,
       {},
       // Fence; configure and start the new service; rollback: disable and stop it once it runs,
       // then the old configuration and start.
       {cc, stop, cc, start, cc, stop, cc, start}},
      // 30 s for the fence's stop, then 30 s for the rollback's wait for the stop to end.
      {"the old service never ends its stop",
       [&](F& f) { service(f).stop_pending_polls = 1 << 20; },
       {},
       {},
       InstallOutcome::recovery_pending,
       stop_timeout,
       still_changing,
       {cc, stop},
       std::chrono::seconds(60)},
      {"the new service never ends the stop the rollback asks for",
       no_answer,
       {},
       [&](F& f) { service(f).stop_pending_polls = 1 << 20; },
       InstallOutcome::recovery_pending,
       not_verified,
       EngineFault{InstallStage::rollback, FailureReason::service_stop_timeout, std::nullopt,
                   std::nullopt},
       {cc, stop, cc, start, cc, stop},
       std::chrono::seconds(30)},
      {"the new service never ends its start",
       [&](F& f) {
         no_answer(f);
         service(f).on_start.outcome = fake::StartOutcome::stays_pending;
       },
       {},
       {},
       InstallOutcome::recovery_pending,
       not_verified,
       still_changing,
       {cc, stop, cc, start}},
      // What the rollback acts on is the service as it is once disabled: one that another
      // program started between the rollback's first look and its disable is stopped, after the
      // whole proof, before any file is put back under it.
      {"the new service, stopped, is started by another program as the rollback disables it",
       [&](F& f) {
         no_answer(f);
         f.services.before_call = [&f, started = false](Call call) mutable {
           if (started || call != Call::change_config) return;
           const auto marks = marks_on_disk(f);
           if (marks.empty() || marks.back() != JournalMark(MarkKind::rolling_back)) return;
           started = true;
           fake::FakeService& other = *f.services.find(kServiceName);
           other.state = sys::kServiceRunning;
           other.process_id = 4242;
         };
       },
       {},
       [&](F& f) {
         fake::FakeService& stopped = service(f);
         stopped.state = sys::kServiceStopped;
         stopped.process_id = 0;
         stopped.running_account.reset();
       },
       InstallOutcome::rolled_back,
       not_verified,
       {},
       {cc, stop, cc, start, cc, stop, cc, start}},
      {"the service cannot be read while the rollback waits",
       [&](F& f) {
         no_answer(f);
         service(f).start_pending_polls = 3;
       },
       {},
       [](F& f) { f.services.fail(Call::query_status, sys::kErrorAccessDenied); },
       InstallOutcome::recovery_pending,
       not_verified,
       EngineFault{InstallStage::rollback, FailureReason::scm_error, sys::kErrorAccessDenied,
                   std::nullopt},
       {cc, stop, cc, start}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::FakeSystem local;
    make_stage(local);
    install_old(local);
    const World before = world_of(local);
    local.services.calls.clear();
    if (c.arrange) c.arrange(local);
    test_support::HookedVerifier verifier(local.service_verifier, [&] {
      write_as_the_service(local.files);
      if (c.during_verify) c.during_verify(local);
    });
    bool rolling_back = false;
    HookedClock clock(local.clock, [&] {
      if (!c.once_rolling_back || rolling_back) return;
      const auto marks = marks_on_disk(local);
      if (!marks.empty() && marks.back() == JournalMark(MarkKind::rolling_back)) {
        rolling_back = true;
        c.once_rolling_back(local);
      }
    });
    sys::System local_system{local.files,           clock,           local.program,
                             local.services,        verifier,        local.registry,
                             local.restart_manager, local.processes, local.children};
    const auto start = local.clock.now();
    const DiagnosticsRecord record = run_apply(local_system, kRoot, kStage);
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.primary, c.primary);
    EXPECT_EQ(record.recovery_error, c.recovery_error);
    EXPECT_EQ(service_road(local.services), c.road);
    if (c.waited) {
      EXPECT_EQ(local.clock.now() - start, *c.waited);
    }
    for (const auto pause : local.clock.sleeps()) EXPECT_LE(pause, scm::kStatusPollInterval);
    EXPECT_EQ(local.files.open_handles(), 0u);
    EXPECT_EQ(local.services.open_handles(), 0u);
    if (c.outcome == InstallOutcome::rolled_back) {
      EXPECT_TRUE(world_of(local) == before);
      EXPECT_TRUE(!local.files.exists(kPayload));
      continue;
    }
    // Nothing is lost: the journal asks for the rollback again, and once the service has
    // settled, a rollback from the journal on disk gives the old install back.
    const auto marks = marks_on_disk(local);
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.back(), JournalMark(MarkKind::rolling_back));
    fake::FakeService& stuck = service(local);
    EXPECT_NE(stuck.state, sys::kServiceStopped);
    EXPECT_NE(stuck.state, sys::kServiceRunning);
    stuck.pending_left = 0;
    stuck.on_start.outcome = fake::StartOutcome::runs;
    RunContext recovered = recovered_context(local);
    sys::System plain = local.system();
    ASSERT_TRUE(roll_back(plain, recovered));
    EXPECT_TRUE(world_of(local) == before);
  }
}

// The folders a run has checked are held open without delete sharing while it works on them:
// another process can rename neither an older stage while the sweep empties it, nor the root or
// the stage while the plan is made from them.
TEST_F(ApplyTest, CheckedFoldersCannotBeRenamedWhileTheRunWorksOnThem) {
  install_old(fake);
  // Two older stages without a journal: finished, so the sweep retires them once both passed.
  const sys::Path older = kApps + u"\\.Zelvor-upgrade-00000000000000000000000000000001";
  const sys::Path next = kApps + u"\\.Zelvor-upgrade-00000000000000000000000000000002";
  test_support::put_tree(fake.files, older, {{u"payload\\x.dat", "old"}});
  test_support::put_tree(fake.files, next, {{u"payload\\x.dat", "old"}});
  // What another process's rename of each folder gave: the Windows error, or none when it moved
  // (it is then put back, so that the run goes on).
  std::map<std::string, std::optional<std::uint32_t>> renames;
  const auto try_rename = [&](const std::string& what, const sys::Path& folder) {
    if (renames.contains(what)) return;
    auto moved = fake.files.move_file(folder, folder + u"-moved", 0);
    renames[what] = moved ? std::nullopt : sys::win32_code(moved.error());
    if (moved) (void)fake.files.move_file(folder + u"-moved", folder, 0);
  };
  fake::HookedFileSystem files(fake.files);
  files.before_open = [&](const sys::Path& opened, std::uint32_t) {
    const sys::Path path = opened.starts_with(u"\\\\?\\") ? opened.substr(4) : opened;
    // The first stage checked, while the sweep checks the next one.
    if (path.starts_with(next + u"\\journal")) try_rename("older stage", older);
    if (path.starts_with(kPayload + u"\\")) {
      try_rename("root", kRoot);
      try_rename("stage", kStage);
    }
  };
  sys::System hooked{
      files,         fake.clock,           fake.program,   fake.services, fake.service_verifier,
      fake.registry, fake.restart_manager, fake.processes, fake.children};
  EXPECT_EQ(run_apply(hooked, kRoot, kStage).outcome, InstallOutcome::committed);
  const std::optional<std::uint32_t> refused = sys::kErrorSharingViolation;
  EXPECT_EQ(renames, (std::map<std::string, std::optional<std::uint32_t>>{
                         {"older stage", refused}, {"root", refused}, {"stage", refused}}));
  EXPECT_FALSE(fake.files.exists(older));
  EXPECT_FALSE(fake.files.exists(next));
}

// Files move only while nothing runs them: the place stage and the rollback's undo take an entry
// out of the payload, the root or "rollback", and the rollback moves the service's new folders
// away, only once the service is disabled and stopped and the cores under the root have ended
// (the rollback's uninstaller, undone once the previous service is back, aside). A running
// program's image cannot be replaced or moved away, nor a folder whose log it holds open.
TEST_F(ApplyTest, FilesAreMovedOnlyOnceTheServiceIsStoppedAndTheCoresHaveEnded) {
  install_old(fake);
  const World before = world_of(fake);
  fake.service_verifier.result =
      common::fail(common::io_error(common::IoErrorKind::other, "no answer"));
  // A core of the old install, and one the new service starts before it fails its verification,
  // as well as the log folder it makes (which the rollback moves into the trash).
  fake.processes.add(71, u"zelvor-mihomo.exe", kRoot + u"\\zelvor-mihomo.exe");
  test_support::HookedVerifier verifier(fake.service_verifier, [&] {
    write_as_the_service(fake.files);
    fake.processes.add(74, u"zelvor-mihomo.exe", kRoot + u"\\zelvor-mihomo.exe");
  });
  std::map<MarkKind, int> moves;
  fake::HookedFileSystem files(fake.files);
  files.before_open = [&](const sys::Path& path, std::uint32_t access) {
    const auto marks = marks_on_disk(fake);
    if ((access & sys::kDelete) == 0 || marks.empty() || path.ends_with(u"uninstall.exe")) return;
    const MarkKind stage = marks.back().kind;
    if (stage != MarkKind::placing && stage != MarkKind::rolling_back) return;
    if (!path.starts_with(kRoot + u"\\") && !path.starts_with(kStage + u"\\")) return;
    ++moves[stage];
    SCOPED_TRACE(model::mark_text(stage));
    auto service = scm::query_config(fake.services);
    ASSERT_TRUE(service && *service);
    EXPECT_EQ((*service)->config.start_type, "disabled");
    EXPECT_EQ((*service)->state, scm::ServiceRunState::stopped);
    for (const std::uint32_t core : {71u, 74u}) {
      const fake::FakeProcess* process = fake.processes.find(core);
      EXPECT_TRUE(process == nullptr || !process->running) << core;
    }
  };
  sys::System hooked{files,         fake.clock,           fake.program,   fake.services, verifier,
                     fake.registry, fake.restart_manager, fake.processes, fake.children};
  EXPECT_EQ(run_apply(hooked, kRoot, kStage).outcome, InstallOutcome::rolled_back);
  EXPECT_GT(moves[MarkKind::placing], 0);
  EXPECT_GT(moves[MarkKind::rolling_back], 0);
  EXPECT_TRUE(world_of(fake) == before);
}

// The uninstaller is the way back for an administrator: it is put back (or taken away, after a
// first install) only once the previous service is back (or gone), after every other operation.
TEST_F(ApplyTest, TheRollbackUndoesTheUninstallerOnlyOnceThePreviousServiceIsBack) {
  for (const bool old_install : {true, false}) {
    SCOPED_TRACE(old_install ? "update" : "first install");
    fake::FakeSystem local;
    make_stage(local);
    if (old_install) install_old(local);
    const World before = world_of(local);
    local.service_verifier.result =
        common::fail(common::io_error(common::IoErrorKind::other, "no answer"));
    // What the world looks like when the uninstaller's undo opens the entry it moves.
    struct Seen {
      std::size_t service_calls;
      std::optional<scm::InstalledService> service;
      std::optional<std::string> core;
      std::optional<std::string> readme;
    };
    std::vector<Seen> seen;
    const sys::Path moved =
        old_install ? kStage + u"\\rollback\\uninstall.exe" : kRoot + u"\\uninstall.exe";
    fake::HookedFileSystem files(local.files);
    files.before_open = [&](const sys::Path& path, std::uint32_t access) {
      if (path != moved || (access & sys::kDelete) == 0) return;
      const std::size_t calls = local.services.calls.size();
      auto service = scm::query_config(local.services);  // reads only
      seen.push_back({calls, service && *service ? std::optional(**service) : std::nullopt,
                      local.files.contents(kRoot + u"\\zelvor-mihomo.exe"),
                      local.files.contents(kRoot + u"\\readme.txt")});
    };
    sys::System local_system{files,
                             local.clock,
                             local.program,
                             local.services,
                             local.service_verifier,
                             local.registry,
                             local.restart_manager,
                             local.processes,
                             local.children};
    const DiagnosticsRecord record = run_apply(local_system, kRoot, kStage);
    EXPECT_EQ(record.outcome, InstallOutcome::rolled_back);
    ASSERT_EQ(seen.size(), 1u);
    // The previous service is back as it was (or gone), and every other operation is undone.
    EXPECT_EQ(seen[0].service.has_value(), before.service.has_value());
    if (seen[0].service && before.service) {
      EXPECT_EQ(seen[0].service->config, before.service->config);
      EXPECT_EQ(seen[0].service->state, before.service->state);
    }
    EXPECT_EQ(seen[0].core, old_install ? std::optional<std::string>("core v1") : std::nullopt);
    EXPECT_EQ(seen[0].readme, std::nullopt);
    // Nothing more is done to the service after that.
    EXPECT_EQ(service_road(local.services, seen[0].service_calls), std::vector<Call>{});
    EXPECT_TRUE(world_of(local) == before);
  }
}

}  // namespace
}  // namespace txn::engine
