// The removal over the fakes, from an install laid out as an apply leaves it: the road to removed
// (30) with its marks, the restart fallback (31), the desktop client's runs (hanging, missing,
// failing), the abandonment before the service is deleted, the refusals before anything changes,
// a first journal write that fails, the stages carried on after an interruption or after the root
// went, and the crash points a removal offers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/utf16.h"
#include "tests/txn/fake/crash_points.h"
#include "tests/txn/fake/fake_system.h"
#include "tests/txn/fake/hooked_file_system.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/remove_command.h"
#include "txn/engine/remove_stages.h"
#include "txn/model/journal_json.h"
#include "txn/model/scm_config.h"
#include "txn/registry/entries.h"
#include "txn/scm/service_config.h"
#include "txn/scm/service_delete.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using namespace std::chrono_literals;
using fake::ChildScript;
using fake::FakeServiceControl;
using fake::FakeSystem;
using fake::FsOp;
using model::FailureReason;
using model::InstallOutcome;
using model::InstallStage;
using model::MarkKind;
using ServiceCall = FakeServiceControl::Call;

const sys::Path kApps = u"C:\\Apps";
const sys::Path kRoot = u"C:\\Apps\\Zelvor";
const std::string kTxid = "0123456789abcdef0123456789abcdef";
const sys::Path kStage = u"C:\\Apps\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef";
const sys::Path kDiag = u"C:\\Apps\\Zelvor-Install-Diagnostics";
const sys::Path kClient = u"C:\\Apps\\Zelvor\\zelvor-client.exe";
const std::u16string kService = u"zelvor_service";
constexpr std::uint32_t kErrorDiskFull = 112;

// The same system seen through another file system (a hooked one).
sys::System with_files(const sys::System& system, sys::FileSystem& files) {
  return sys::System{files,
                     system.clock,
                     system.program,
                     system.services,
                     system.service_verifier,
                     system.registry,
                     system.restart_manager,
                     system.processes,
                     system.children};
}

const std::vector<model::JournalMark> kRemovedMarks = {MarkKind::planned,
                                                       MarkKind::service_deleted,
                                                       MarkKind::runtime_retired,
                                                       MarkKind::maintenance_done,
                                                       MarkKind::tree_done,
                                                       MarkKind::registry_done,
                                                       MarkKind::uninstall_key_deleted,
                                                       MarkKind::root_done,
                                                       MarkKind::finalized};

// An install as an apply leaves it: the payload, the service's own folders, the service
// configured as desired and running, the registry entries, a core running from the root; the
// stage folder with the installer beside it.
struct Installed {
  Installed() {
    files.add_directories(kRoot + u"\\resources");
    for (const char16_t* name :
         {u"resources\\zelvor-service.exe", u"resources\\zelvor-service-install.exe",
          u"resources\\geoip.dat", u"zelvor-mihomo.exe", u"zelvor-client.exe", u"uninstall.exe"}) {
      files.add_file(kRoot + u"\\" + name, "payload");
    }
    files.add_directories(kRoot + u"\\.zelvor-service-v3\\generation-0000000000000001");
    files.add_file(kRoot + u"\\.zelvor-service-v3\\generation-0000000000000001\\managed.yaml");
    files.add_directories(kRoot + u"\\service-logs");
    files.add_file(kRoot + u"\\service-logs\\lifecycle-v3.log", "{}\n");
    files.add_directories(kStage);
    files.add_file(kStage + u"\\zelvor-service-install.exe", "installer");
    files.add_directories(kDiag);

    EXPECT_TRUE(scm::apply_config(fake.services, model::desired_scm_config("C:\\Apps\\Zelvor")));
    fake.services.find(kService)->state = sys::kServiceRunning;
    fake.services.find(kService)->process_id = 4100;
    EXPECT_TRUE(registry::write_entries(registry::machine_registry(fake.registry), kRoot, 4096));
    fake.processes.add(4101, u"zelvor-mihomo.exe", kRoot + u"\\zelvor-mihomo.exe");
    fake.services.calls.clear();
  }

  model::DiagnosticsRecord remove(bool purge = false) {
    return run_remove(system, kRoot, kStage, purge);
  }

  // Deletes an entry of the install, as a user would have.
  void erase(const sys::Path& path) {
    auto handle =
        files.create_file(path, sys::kDelete, sys::kShareAll, sys::kOpenExisting, sys::kNoFollow);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(
        files.set_disposition(*handle, sys::kDispositionDelete | sys::kDispositionPosixSemantics));
  }

  std::optional<model::Journal> journal_on_disk() const {
    auto text = files.contents(journal_file_path(kStage));
    if (!text) return std::nullopt;
    auto journal = model::read_journal(*text);
    if (!journal) return std::nullopt;
    return *journal;
  }
  std::vector<model::JournalMark> marks_on_disk() const {
    const auto journal = journal_on_disk();
    return journal ? journal->marks : std::vector<model::JournalMark>{};
  }
  std::optional<std::string> record_file() const {
    return files.contents(kDiag + u"\\engine-" + sys::Path(kTxid.begin(), kTxid.end()) +
                          u"-remove.json");
  }
  bool registry_entries_left() const {
    return fake.registry.has_key(std::u16string(registry::kUninstallKey)) ||
           fake.registry.has_key(std::u16string(registry::kProtocolKey)) ||
           fake.registry.value(std::u16string(registry::kClientKey), u"").has_value();
  }
  void expect_released() const {
    EXPECT_EQ(files.open_handles(), 0u);
    EXPECT_EQ(fake.processes.open_objects(), 0u);
    EXPECT_EQ(fake.services.open_handles(), 0u);
  }

  FakeSystem fake;
  fake::FakeFileSystem& files = fake.files;
  sys::System system = fake.system();
};

class RemoveTest : public ::testing::Test, protected Installed {};

TEST_F(RemoveTest, RemovesEverythingAndEndsRemoved) {
  const auto record = remove(true);
  EXPECT_EQ(record.outcome, InstallOutcome::removed);
  EXPECT_EQ(record.exit_code(), 30);
  EXPECT_EQ(record.primary, std::nullopt);
  EXPECT_FALSE(files.exists(kRoot));
  EXPECT_EQ(fake.services.find(kService), nullptr);
  EXPECT_FALSE(registry_entries_left());
  EXPECT_FALSE(fake.processes.find(4101)->running);
  EXPECT_EQ(fake.processes.find(4101)->exit_code, 1u);

  // The client ran from its own folder, once per maintenance argument, in this order.
  ASSERT_EQ(fake.children.runs.size(), 2u);
  EXPECT_EQ(fake.children.runs[0].program, kClient);
  EXPECT_EQ(fake.children.runs[0].working_folder, kRoot);
  EXPECT_EQ(fake.children.runs[0].timeout, 60s);
  EXPECT_EQ(fake.children.runs[0].arguments,
            std::vector<std::u16string>{u"--restore-system-proxy"});
  EXPECT_EQ(fake.children.runs[1].arguments, std::vector<std::u16string>{u"--purge-session-vault"});
  EXPECT_EQ(record.maintenance,
            (std::vector<model::MaintenanceRun>{{"--restore-system-proxy", 0, std::nullopt},
                                                {"--purge-session-vault", 0, std::nullopt}}));

  // The stage's working folders are gone, the installer and the record's pointer stay.
  EXPECT_FALSE(files.exists(kStage + u"\\journal"));
  EXPECT_TRUE(files.exists(kStage + u"\\zelvor-service-install.exe"));
  ASSERT_TRUE(record_file());
  EXPECT_NE(record_file()->find("\"outcome\":\"removed\",\"exit_code\":30"), std::string::npos);
  EXPECT_EQ(files.contents(kStage + u"\\diag.txt"),
            "C:\\Apps\\Zelvor-Install-Diagnostics\\engine-" + kTxid + "-remove.json\n");
  expect_released();
}

TEST_F(RemoveTest, NamesTheWin32ParserWouldReshapeAreRemovedToo) {
  // Left by an archive tool or a script below the root, and in the stage's own working folder;
  // made through verbatim paths, as only those reach such names.
  const sys::Path odd = u"\\\\?\\" + kRoot + u"\\data\\odd";
  const sys::Path payload = u"\\\\?\\" + kStage + u"\\payload";
  files.add_directories(kRoot + u"\\data\\odd");
  files.add_directory(payload);
  for (const char16_t* name : {u"a.", u"b ", u"nul", u"con.txt", u"lpt1.log"}) {
    files.add_file(odd + u"\\" + name, "x");
    files.add_file(payload + u"\\" + name, "x");
  }
  files.add_file(u"\\\\?\\" + kRoot + u"\\c.", "x");

  const auto record = remove();
  EXPECT_EQ(record.outcome, InstallOutcome::removed);
  EXPECT_EQ(record.exit_code(), 30);
  EXPECT_EQ(record.primary, std::nullopt);
  EXPECT_TRUE(record.reboot_pending.empty());
  EXPECT_FALSE(files.exists(kRoot));
  EXPECT_FALSE(registry_entries_left());
  EXPECT_FALSE(files.exists(kStage + u"\\journal"));
  EXPECT_FALSE(files.exists(kStage + u"\\payload"));
  EXPECT_TRUE(files.scheduled_moves().empty());
  expect_released();
}

TEST_F(RemoveTest, AHeldFileIsScheduledForRestart) {
  const sys::Path held = kRoot + u"\\resources\\geoip.dat";
  auto holder = files.hold(held);
  fake.restart_manager.holders[held] = {777};
  fake.restart_manager.images[777] = u"C:\\Tools\\scanner.exe";

  const auto start = fake.clock.now();
  const auto record = remove();
  // The tree's 30 seconds of retries are the only wait: the service stops at once.
  EXPECT_EQ(fake.clock.now() - start, std::chrono::seconds(30));
  EXPECT_EQ(record.outcome, InstallOutcome::removed_reboot_pending);
  EXPECT_EQ(record.exit_code(), 31);
  EXPECT_EQ(record.primary, std::nullopt);
  EXPECT_EQ(record.reboot_pending,
            (std::vector<std::string>{"resources\\geoip.dat", "resources", "."}));
  EXPECT_EQ(record.holders.status, model::HolderStatus::ok);
  EXPECT_EQ(record.holders.processes, (std::vector<model::HolderProcess>{{777, "scanner.exe"}}));
  // Everything else went; the held file, its folder and the root wait for the restart.
  EXPECT_TRUE(files.exists(held));
  EXPECT_FALSE(files.exists(kRoot + u"\\uninstall.exe"));
  EXPECT_FALSE(files.exists(kRoot + u"\\zelvor-mihomo.exe"));
  const auto& moves = files.scheduled_moves();
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[0].from, u"\\\\?\\" + held);  // entries are scheduled by their verbatim paths
  EXPECT_EQ(moves[2].from, kRoot);
  EXPECT_FALSE(registry_entries_left());
  holder.reset();
  expect_released();
}

TEST(RemoveMaintenance, WhatTheClientsRunsEndInIsOnlyListed) {
  struct Case {
    const char* name;
    std::vector<ChildScript> script;
    bool client_present;
    std::vector<model::MaintenanceRun> runs;
    std::size_t started;
  };
  const Case cases[] = {
      // A client that hangs is ended by its job when the 60 seconds have passed.
      {"hangs",
       {ChildScript::hangs(), ChildScript::exits(0)},
       true,
       {{"--restore-system-proxy", std::nullopt, "timeout"}, {"--purge-session-vault", 0, {}}},
       2},
      {"missing",
       {},
       false,
       {{"--restore-system-proxy", std::nullopt, "skipped"},
        {"--purge-session-vault", std::nullopt, "skipped"}},
       0},
      {"cannot start or crashes",
       {ChildScript::fails(193), ChildScript::exits(0xC0000005)},
       true,
       {{"--restore-system-proxy", std::nullopt, "spawn_failed:193"},
        {"--purge-session-vault", static_cast<std::int32_t>(0xC0000005), std::nullopt}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed install;
    install.fake.children.script.assign(c.script.begin(), c.script.end());
    if (!c.client_present) install.erase(kClient);
    const auto start = install.fake.clock.now();
    const auto record = install.remove(true);
    EXPECT_EQ(record.outcome, InstallOutcome::removed);
    EXPECT_EQ(record.maintenance, c.runs);
    EXPECT_EQ(install.fake.children.runs.size(), c.started);
    EXPECT_EQ(install.marks_on_disk(), std::vector<model::JournalMark>{});  // cleaned up
    if (c.script.size() > 0 && c.script[0].kind == ChildScript::Kind::hangs) {
      EXPECT_GE(install.fake.clock.now() - start, 60s);
    }
  }
}

TEST_F(RemoveTest, WhatStaysInPlaceLeavesTheRemovalIncomplete) {
  const sys::Path held = kRoot + u"\\resources\\geoip.dat";
  auto holder = files.hold(held);
  files.fail(FsOp::move_file, held, sys::kErrorAccessDenied);

  const auto record = remove();
  EXPECT_EQ(record.outcome, InstallOutcome::remove_incomplete);
  EXPECT_EQ(record.exit_code(), 32);
  EXPECT_EQ(record.primary,
            (model::EngineFault{InstallStage::remove_tree, FailureReason::schedule_failed,
                                sys::kErrorAccessDenied, std::nullopt}));
  // The journal stays unfinished for "--recover"; the registry entries were not reached.
  EXPECT_EQ(marks_on_disk(), (std::vector<model::JournalMark>{
                                 MarkKind::planned, MarkKind::service_deleted,
                                 MarkKind::runtime_retired, MarkKind::maintenance_done}));
  EXPECT_TRUE(registry_entries_left());
  EXPECT_TRUE(files.exists(kRoot + u"\\uninstall.exe"));
  holder.reset();
  expect_released();
}

TEST_F(RemoveTest, ADeletionPendingAtRestartUnderTheRootWaitsForIt) {
  // Scheduled by someone else before the run; everything else is removed now.
  ASSERT_TRUE(files.move_file(kRoot + u"\\service-logs\\lifecycle-v3.log", std::nullopt,
                              sys::kMoveDelayUntilReboot));
  const auto record = remove();
  EXPECT_EQ(record.outcome, InstallOutcome::removed_reboot_pending);
  EXPECT_FALSE(files.exists(kRoot));
  EXPECT_TRUE(record.reboot_pending.empty());
}

TEST_F(RemoveTest, AServiceWhoseDeletionIsPendingWaitsForTheRestart) {
  fake.services.hold_open(kService);
  const auto record = remove();
  EXPECT_EQ(record.outcome, InstallOutcome::removed_reboot_pending);
  ASSERT_NE(fake.services.find(kService), nullptr);
  EXPECT_TRUE(fake.services.find(kService)->marked_for_delete);
}

TEST_F(RemoveTest, WithoutAServiceNothingIsStopped) {
  fake.services.find(kService)->state = sys::kServiceStopped;
  fake.services.hold_open(kService);
  ASSERT_TRUE(scm::delete_service(fake.services));
  fake.services.release(kService);
  ASSERT_EQ(fake.services.find(kService), nullptr);
  fake.services.calls.clear();

  const auto record = remove();
  EXPECT_EQ(record.outcome, InstallOutcome::removed);
  EXPECT_EQ(fake.services.count(ServiceCall::control_stop), 0u);
  EXPECT_FALSE(files.exists(kRoot));
}

TEST_F(RemoveTest, CoresThatCannotBeEndedDoNotStopTheRemoval) {
  files.add_file(kRoot + u"\\helper.exe");
  fake.processes.add(4102, u"helper.exe", kRoot + u"\\helper.exe");
  const auto record = remove();
  EXPECT_EQ(record.outcome, InstallOutcome::removed);
  EXPECT_EQ(record.primary,
            (model::EngineFault{InstallStage::remove_runtime, FailureReason::core_retire_failed,
                                std::nullopt, std::nullopt}));
  EXPECT_FALSE(files.exists(kRoot));
}

// Before the service is deleted the removal can still go back: a failed stop or deletion restarts
// the service in its old configuration and closes the journal with "aborted".
TEST(RemoveAbandoned, AFailedStopOrDeletionPutsTheServiceBackAndAbandonsTheRemoval) {
  struct Case {
    ServiceCall call;
    FailureReason reason;
    // Stopped by an administrator beforehand (and still set to start automatically): it is put
    // back stopped.
    bool running = true;
  };
  const Case cases[] = {{ServiceCall::control_stop, FailureReason::service_stop_timeout},
                        {ServiceCall::delete_service, FailureReason::scm_error},
                        {ServiceCall::delete_service, FailureReason::scm_error, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    SCOPED_TRACE(c.running ? "running" : "stopped");
    Installed install;
    if (!c.running) {
      install.fake.services.find(kService)->state = sys::kServiceStopped;
      install.fake.services.find(kService)->process_id = 0;
    }
    install.fake.services.fail(c.call, sys::kErrorAccessDenied);
    const auto record = install.remove();
    EXPECT_EQ(record.outcome, InstallOutcome::refused);
    EXPECT_EQ(record.primary, (model::EngineFault{InstallStage::remove_service, c.reason,
                                                  sys::kErrorAccessDenied, std::nullopt}));
    EXPECT_EQ(record.recovery_error, std::nullopt);
    const fake::FakeService* service = install.fake.services.find(kService);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->state, c.running ? sys::kServiceRunning : sys::kServiceStopped);
    EXPECT_EQ(service->config.start_type, 2u);
    EXPECT_TRUE(install.files.exists(kRoot + u"\\zelvor-mihomo.exe"));
    EXPECT_TRUE(install.registry_entries_left());
    EXPECT_TRUE(install.fake.children.runs.empty());
    // The finished journal's folder is cleaned up; the record is left.
    EXPECT_FALSE(install.files.exists(kStage + u"\\journal"));
    ASSERT_TRUE(install.record_file());
    install.expect_released();
  }
}

// The account changed by hand ("sc.exe config obj=") of a service that stands stopped when the
// removal puts it back: a stopped service is the install's own only by its configuration, which
// this one no longer is, so it is neither changed nor started. Changed after the removal stopped
// it, putting it back would start it: it is left as found and the removal waits for a recovery.
// Stopped and changed before the removal began, it is left as it was, which is what putting it
// back means.
TEST(RemoveAbandoned, AStoppedServiceChangedByHandIsPutBackOnlyWhereThatChangesNothing) {
  struct Case {
    const char* name;
    bool running;
    InstallOutcome outcome;
    model::EngineFault primary;
    std::optional<model::EngineFault> recovery_error;
  };
  const Case cases[] = {
      {"changed once the removal stopped it",
       true,
       InstallOutcome::recovery_pending,
       {InstallStage::remove_service, FailureReason::scm_error, sys::kErrorAccessDenied, {}},
       model::EngineFault{
           InstallStage::remove_service, FailureReason::service_stop_timeout, {}, {}}},
      {"changed while it stood stopped before the removal",
       false,
       InstallOutcome::refused,
       {InstallStage::remove_service, FailureReason::service_stop_timeout, {}, {}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed install;
    fake::FakeService& service = *install.fake.services.find(kService);
    const auto change_account = [&] { service.config.account = u"NT AUTHORITY\\LocalService"; };
    if (c.running) {
      // Between the stop and a deletion that fails.
      install.fake.services.before_call = [&](ServiceCall call) {
        if (call == ServiceCall::delete_service) change_account();
      };
      install.fake.services.fail(ServiceCall::delete_service, sys::kErrorAccessDenied);
    } else {
      service.state = sys::kServiceStopped;
      service.process_id = 0;
      change_account();
    }
    const auto record = install.remove();
    install.fake.services.before_call = {};
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.primary, c.primary);
    EXPECT_EQ(record.recovery_error, c.recovery_error);
    EXPECT_EQ(service.state, sys::kServiceStopped);
    EXPECT_EQ(service.config.account, std::u16string(u"NT AUTHORITY\\LocalService"));
    EXPECT_EQ(install.fake.services.count(ServiceCall::change_config), 0u);
    EXPECT_EQ(install.fake.services.count(ServiceCall::start), 0u);
    EXPECT_TRUE(install.files.exists(kRoot + u"\\resources\\zelvor-service.exe"));
    EXPECT_TRUE(install.registry_entries_left());
    install.expect_released();
  }
}

// The account changed by hand ("sc.exe config obj="), the service still running as LocalSystem:
// the removal cannot prove the service its own, so it stops nothing, puts the service back as it
// found it and deletes nothing. Once the account is set back, the same removal goes through.
TEST_F(RemoveTest, AServiceItCannotProveIsLeftAsItWasUntilItIsSetBack) {
  fake.services.find(kService)->config.account = u"NT AUTHORITY\\LocalService";
  const auto record = remove();
  EXPECT_EQ(record.outcome, InstallOutcome::refused);
  EXPECT_EQ(record.primary,
            (model::EngineFault{InstallStage::remove_service, FailureReason::service_stop_timeout,
                                std::nullopt, std::nullopt}));
  EXPECT_EQ(record.recovery_error, std::nullopt);
  const fake::FakeService& left = *fake.services.find(kService);
  EXPECT_EQ(left.state, sys::kServiceRunning);
  EXPECT_EQ(left.config.account, std::u16string(u"NT AUTHORITY\\LocalService"));
  EXPECT_EQ(fake.services.count(ServiceCall::control_stop), 0u);
  EXPECT_TRUE(files.exists(kRoot + u"\\resources\\zelvor-service.exe"));
  EXPECT_TRUE(registry_entries_left());
  EXPECT_TRUE(fake.children.runs.empty());

  fake.services.find(kService)->config.account = u"LocalSystem";
  EXPECT_EQ(remove().outcome, InstallOutcome::removed);
  EXPECT_EQ(fake.services.find(kService), nullptr);
  EXPECT_FALSE(files.exists(kRoot));
}

TEST_F(RemoveTest, AServiceStillStoppingAfterThirtySecondsAbandonsTheRemoval) {
  fake.services.find(kService)->stop_pending_polls = 1 << 20;
  const auto start = fake.clock.now();
  const auto record = remove();
  EXPECT_EQ(record.primary,
            (model::EngineFault{InstallStage::remove_service, FailureReason::service_stop_timeout,
                                std::nullopt, std::nullopt}));
  // Put back, it never runs again: 30 s for the stop, then 30 s for the restart.
  EXPECT_EQ(record.outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(record.recovery_error,
            (model::EngineFault{InstallStage::remove_service, FailureReason::scm_error,
                                std::nullopt, std::nullopt}));
  EXPECT_EQ(fake.clock.now() - start, std::chrono::seconds(60));
}

TEST_F(RemoveTest, AnAbandonmentThatFailsLeavesTheRemovalToRecover) {
  // The service cannot be put back.
  fake.services.fail(ServiceCall::control_stop, sys::kErrorAccessDenied);
  fake.services.fail(ServiceCall::change_config, sys::kErrorAccessDenied);
  auto record = remove();
  EXPECT_EQ(record.outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(record.exit_code(), 20);
  EXPECT_EQ(record.primary->reason, FailureReason::service_stop_timeout);
  EXPECT_EQ(record.recovery_error,
            (model::EngineFault{InstallStage::remove_service, FailureReason::scm_error,
                                sys::kErrorAccessDenied, std::nullopt}));
  EXPECT_EQ(marks_on_disk(), std::vector<model::JournalMark>{MarkKind::planned});

  // "aborted" cannot be written.
  Installed install;
  install.fake.services.fail(ServiceCall::control_stop, sys::kErrorAccessDenied);
  fake::HookedFileSystem hooked(install.files);
  int journal_writes = 0;
  const sys::Path temporary = journal_file_path(kStage) + u".tmp";
  hooked.before_open = [&](const sys::Path& path, std::uint32_t) {
    if (path == temporary && ++journal_writes == 2) {
      install.files.fail(FsOp::create_file, temporary, kErrorDiskFull, 1);
    }
  };
  sys::System system = install.system;
  sys::System hooked_system = with_files(system, hooked);
  record = run_remove(hooked_system, kRoot, kStage, false);
  EXPECT_EQ(record.outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(record.recovery_error,
            (model::EngineFault{InstallStage::remove_service, FailureReason::journal_write_failed,
                                kErrorDiskFull, std::nullopt}));
  ASSERT_NE(install.fake.services.find(kService), nullptr);
  EXPECT_EQ(install.fake.services.find(kService)->state, sys::kServiceRunning);
}

// The root is held without delete sharing from its identity check to its own deletion: another
// program cannot move it away (and the install with it) while the client runs or the tree is
// retired.
TEST_F(RemoveTest, TheRootCannotBeMovedAwayWhileTheRemovalRuns) {
  const sys::Path moved = kApps + u"\\Zelvor-moved";
  fake::HookedFileSystem hooked(files);
  std::vector<std::optional<std::uint32_t>> refusals;
  std::set<sys::Path> tried;
  hooked.before_open = [&](const sys::Path& path, std::uint32_t) {
    // The client's state is read before its runs; the tree's entries are opened by verbatim paths.
    if ((path == kClient || path == u"\\\\?\\" + kRoot + u"\\resources") &&
        tried.insert(path).second) {
      auto move = files.move_file(kRoot, moved, 0);
      refusals.push_back(move ? std::nullopt : sys::win32_code(move.error()));
    }
  };
  sys::System hooked_system = with_files(system, hooked);
  const auto record = run_remove(hooked_system, kRoot, kStage, false);
  EXPECT_EQ(record.outcome, InstallOutcome::removed);
  EXPECT_EQ(refusals, (std::vector<std::optional<std::uint32_t>>{sys::kErrorSharingViolation,
                                                                 sys::kErrorSharingViolation}));
  EXPECT_FALSE(files.exists(kRoot));
  EXPECT_FALSE(files.exists(moved));
  expect_released();
}

// A removal whose first journal write fails has changed nothing and has nothing to recover: it is
// refused, the service is neither stopped nor rewritten, and no "aborted" is attempted.
TEST_F(RemoveTest, AFailedFirstJournalWriteIsRefusedWithNothingTouched) {
  files.fail(FsOp::create_file, journal_file_path(kStage) + u".tmp", sys::kErrorAccessDenied);
  const auto record = remove();
  EXPECT_EQ(record.outcome, InstallOutcome::refused);
  EXPECT_EQ(record.exit_code(), 11);
  EXPECT_EQ(record.primary,
            (model::EngineFault{InstallStage::remove_plan, FailureReason::journal_write_failed,
                                sys::kErrorAccessDenied, std::nullopt}));
  EXPECT_EQ(record.recovery_error, std::nullopt);
  EXPECT_EQ(fake.services.count(ServiceCall::control_stop), 0u);
  EXPECT_EQ(fake.services.count(ServiceCall::change_config), 0u);
  EXPECT_EQ(fake.services.count(ServiceCall::delete_service), 0u);
  ASSERT_NE(fake.services.find(kService), nullptr);
  EXPECT_EQ(fake.services.find(kService)->state, sys::kServiceRunning);
  EXPECT_FALSE(files.exists(journal_file_path(kStage)));
  ASSERT_TRUE(record_file());
  expect_released();
}

TEST(RemoveRefusals, NothingChangesBeforeTheJournal) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> arrange;
    std::optional<model::EngineFault> primary;
    InstallOutcome outcome;
    bool record_written;
  };
  const auto fault = [](InstallStage phase, FailureReason reason,
                        std::optional<std::uint32_t> win32 = std::nullopt,
                        std::optional<std::string> rel = std::nullopt) {
    return std::optional<model::EngineFault>(
        model::EngineFault{phase, reason, win32, std::move(rel)});
  };
  const sys::Path other_stage = u"C:\\Apps\\.Zelvor-upgrade-00000000000000000000000000000001";
  const Case cases[] = {
      {"root missing",
       [](Installed& i) { i.files.fail(FsOp::create_file, kRoot, sys::kErrorFileNotFound); },
       fault(InstallStage::remove_plan, FailureReason::unsafe_object, sys::kErrorFileNotFound),
       InstallOutcome::refused, true},
      {"root owned by a user", [](Installed& i) { i.files.set_owner(kRoot, sys::Owner::other); },
       fault(InstallStage::remove_plan, FailureReason::unsafe_object), InstallOutcome::refused,
       true},
      {"registered elsewhere",
       [](Installed& i) {
         ASSERT_TRUE(registry::write_entries(registry::machine_registry(i.fake.registry),
                                             u"C:\\Apps\\Other", 1));
       },
       fault(InstallStage::remove_plan, FailureReason::root_mismatch), InstallOutcome::refused,
       true},
      {"service of another install",
       [](Installed& i) {
         ASSERT_TRUE(
             scm::apply_config(i.fake.services, model::desired_scm_config("C:\\Apps\\Other")));
       },
       fault(InstallStage::remove_plan, FailureReason::root_mismatch), InstallOutcome::refused,
       true},
      {"service changing state",
       [](Installed& i) {
         fake::FakeService& service = *i.fake.services.find(kService);
         service.state = sys::kServiceStopPending;
         service.pending_left = 1000;
       },
       fault(InstallStage::remove_plan, FailureReason::scm_error), InstallOutcome::refused, true},
      {"uninstall entry unreadable",
       [](Installed& i) {
         i.fake.registry.inject(fake::FakeRegistry::Call::open_key,
                                std::u16string(registry::kUninstallKey), sys::kErrorAccessDenied);
       },
       fault(InstallStage::remove_plan, FailureReason::registry_failed, sys::kErrorAccessDenied),
       InstallOutcome::refused, true},
      {"another stage unfinished",
       [&](Installed& i) {
         i.files.add_directories(other_stage + u"\\journal");
         i.files.add_file(other_stage + u"\\journal\\txn.json", "{\"format\":1");
       },
       // Named as the apply names it.
       fault(InstallStage::scan, FailureReason::foreign_unfinished_journal, std::nullopt,
             ".Zelvor-upgrade-00000000000000000000000000000001"),
       InstallOutcome::recovery_pending, true},
      // The stage itself is not trusted: no cleanup, no record.
      {"stage owned by a user", [](Installed& i) { i.files.set_owner(kStage, sys::Owner::other); },
       fault(InstallStage::scan, FailureReason::stage_invalid), InstallOutcome::refused, false},
      // Not even a context: no record at all.
      {"running from elsewhere",
       [](Installed& i) {
         i.fake.program.set_module_file_name(u"C:\\Apps\\zelvor-service-install.exe");
       },
       fault(InstallStage::scan, FailureReason::stage_invalid), InstallOutcome::refused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed install;
    c.arrange(install);
    install.fake.services.calls.clear();
    const auto record = install.remove();
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.primary, c.primary);
    EXPECT_EQ(install.record_file().has_value(), c.record_written);
    EXPECT_EQ(install.fake.services.count(ServiceCall::control_stop), 0u);
    EXPECT_EQ(install.fake.services.count(ServiceCall::delete_service), 0u);
    EXPECT_FALSE(install.files.exists(journal_file_path(kStage)));
    EXPECT_TRUE(install.files.exists(kRoot + u"\\zelvor-mihomo.exe"));
    EXPECT_TRUE(install.registry_entries_left());
    EXPECT_TRUE(install.fake.processes.find(4101)->running);
  }
}

#if defined(ZELVOR_CRASH_POINTS)
// Interrupted removals: the journal they leave, and the stages carried on from it.

TEST_F(RemoveTest, MarksEachStageInOrder) {
  // Cut right after the last mark, before the finished stage is cleaned up.
  fake::ArmedCrashPoint armed("mark:finalized");
  EXPECT_THROW(remove(), fake::CrashedAt);
  EXPECT_EQ(marks_on_disk(), kRemovedMarks);
}

TEST_F(RemoveTest, TheJournalPinsTheRootAndTheServiceAsTheyWere) {
  // Kept on disk by an interruption right after the service's deletion mark.
  fake::ArmedCrashPoint armed("mark:service_deleted");
  EXPECT_THROW(remove(true), fake::CrashedAt);
  const auto journal = journal_on_disk();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->kind, model::JournalKind::remove);
  EXPECT_EQ(journal->txid, kTxid);
  EXPECT_EQ(journal->root.path, "C:\\Apps\\Zelvor");
  EXPECT_EQ(journal->root.file_id, files.entry(kRoot)->id);
  EXPECT_EQ(journal->stage.file_id, files.entry(kStage)->id);
  ASSERT_TRUE(journal->scm_before);
  EXPECT_EQ(*journal->scm_before, model::desired_scm_config("C:\\Apps\\Zelvor"));
  EXPECT_TRUE(journal->service_running_before);
  EXPECT_TRUE(journal->options.purge_session_vault);
  EXPECT_TRUE(journal->ops.empty());
}

TEST_F(RemoveTest, APendingDeletionIsMarkedSo) {
  fake.services.hold_open(kService);
  fake::ArmedCrashPoint armed("mark:finalized");
  EXPECT_THROW(remove(), fake::CrashedAt);
  EXPECT_EQ(marks_on_disk(),
            (std::vector<model::JournalMark>{
                MarkKind::planned, MarkKind::service_delete_pending, MarkKind::runtime_retired,
                MarkKind::maintenance_done, MarkKind::tree_done, MarkKind::registry_done,
                MarkKind::uninstall_key_deleted, MarkKind::root_done, MarkKind::finalized}));
}

TEST_F(RemoveTest, AnAbandonedRemovalEndsAborted) {
  fake.services.fail(ServiceCall::control_stop, sys::kErrorAccessDenied);
  fake::ArmedCrashPoint armed("mark:aborted");
  EXPECT_THROW(remove(), fake::CrashedAt);
  EXPECT_EQ(marks_on_disk(),
            (std::vector<model::JournalMark>{MarkKind::planned, MarkKind::aborted}));
}

// The journal as the removal left it, read back into a fresh context, as the recover command does.
RunContext context_from_disk(const Installed& install) {
  RunContext context;
  context.root = kRoot;
  context.stage = kStage;
  context.txid = kTxid;
  context.diagnostics_dir = kDiag;
  context.journal = install.journal_on_disk();
  return context;
}

TEST(RemoveStages, CarryAnInterruptedRemovalOnFromItsMarks) {
  const char* const points[] = {"mark:service_deleted",
                                "mark:runtime_retired",
                                "mark:maintenance_done",
                                "remove:tree_retired",
                                "mark:tree_done",
                                "remove:client_keys_removed",
                                "mark:registry_done",
                                "remove:uninstall_key_deleted",
                                "mark:uninstall_key_deleted",
                                "remove:uninstaller_deleted",
                                "remove:root_deleted",
                                "mark:root_done"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    Installed install;
    {
      fake::ArmedCrashPoint armed(point);
      EXPECT_THROW(install.remove(), fake::CrashedAt);
    }
    const auto before = install.marks_on_disk();
    const std::size_t client_runs = install.fake.children.runs.size();
    RunContext context = context_from_disk(install);
    ASSERT_TRUE(context.journal);
    auto record = model::DiagnosticsRecord::start(model::Command::recover, kTxid,
                                                  InstallOutcome::remove_incomplete);
    EXPECT_EQ(remove_stages(install.system, context, record), std::nullopt);
    EXPECT_EQ(record.outcome, InstallOutcome::removed);
    EXPECT_EQ(record.primary, std::nullopt);
    EXPECT_FALSE(install.files.exists(kRoot));
    EXPECT_FALSE(install.registry_entries_left());
    EXPECT_EQ(install.fake.services.find(kService), nullptr);
    EXPECT_EQ(install.marks_on_disk().back(), model::JournalMark(MarkKind::finalized));
    // The client runs once per removal, however often the stages are carried on; a stage's mark
    // is written only once the stage is done, so no cut skips the runs or leaves the core running.
    const bool maintained =
        std::ranges::find(before, model::JournalMark(MarkKind::maintenance_done)) != before.end();
    EXPECT_EQ(install.fake.children.runs.size(), maintained ? client_runs : client_runs + 1);
    EXPECT_EQ(install.fake.children.runs.size(), 1u);
    EXPECT_FALSE(install.fake.processes.find(4101)->running);
    install.expect_released();
  }
}

TEST(RemoveStages, CutsBeforeTheDeletionMarkLeaveTheServiceToPutBack) {
  Installed stopped;
  {
    fake::ArmedCrashPoint armed("remove:service_stopped");
    EXPECT_THROW(stopped.remove(), fake::CrashedAt);
  }
  EXPECT_EQ(stopped.marks_on_disk(), std::vector<model::JournalMark>{MarkKind::planned});
  ASSERT_NE(stopped.fake.services.find(kService), nullptr);
  EXPECT_EQ(stopped.fake.services.find(kService)->state, sys::kServiceStopped);

  Installed deleted;
  {
    fake::ArmedCrashPoint armed("remove:service_delete_requested");
    EXPECT_THROW(deleted.remove(), fake::CrashedAt);
  }
  EXPECT_EQ(deleted.marks_on_disk(), std::vector<model::JournalMark>{MarkKind::planned});
  EXPECT_EQ(deleted.fake.services.find(kService), nullptr);
}

TEST(RemoveStages, AGoneRootLeavesOnlyTheRegistryEntries) {
  Installed install;
  {
    fake::ArmedCrashPoint armed("mark:service_deleted");
    EXPECT_THROW(install.remove(), fake::CrashedAt);
  }
  // The whole root went since, by other means.
  for (const char16_t* name :
       {u"resources\\zelvor-service.exe", u"resources\\zelvor-service-install.exe",
        u"resources\\geoip.dat", u"resources", u"zelvor-mihomo.exe", u"zelvor-client.exe",
        u"uninstall.exe", u"service-logs\\lifecycle-v3.log", u"service-logs",
        u".zelvor-service-v3\\generation-0000000000000001\\managed.yaml",
        u".zelvor-service-v3\\generation-0000000000000001", u".zelvor-service-v3"}) {
    install.erase(kRoot + u"\\" + name);
  }
  install.erase(kRoot);
  RunContext context = context_from_disk(install);
  auto record = model::DiagnosticsRecord::start(model::Command::recover, kTxid,
                                                InstallOutcome::remove_incomplete);
  EXPECT_EQ(remove_stages(install.system, context, record), std::nullopt);
  EXPECT_EQ(record.outcome, InstallOutcome::removed);
  EXPECT_FALSE(install.registry_entries_left());
  EXPECT_TRUE(install.fake.children.runs.empty());
  EXPECT_EQ(install.marks_on_disk(),
            (std::vector<model::JournalMark>{MarkKind::planned, MarkKind::service_deleted,
                                             MarkKind::finalized}));
}

TEST(RemoveStages, AReplacedRootIsNotTouched) {
  Installed install;
  {
    fake::ArmedCrashPoint armed("mark:service_deleted");
    EXPECT_THROW(install.remove(), fake::CrashedAt);
  }
  RunContext context = context_from_disk(install);
  context.journal->root.file_id = fs::FileId{0, 0x77};
  auto record = model::DiagnosticsRecord::start(model::Command::recover, kTxid,
                                                InstallOutcome::remove_incomplete);
  EXPECT_EQ(remove_stages(install.system, context, record),
            (model::EngineFault{InstallStage::remove_tree, FailureReason::foreign_identity,
                                std::nullopt, std::nullopt}));
  EXPECT_TRUE(install.files.exists(kRoot + u"\\zelvor-mihomo.exe"));
  EXPECT_TRUE(install.registry_entries_left());
  EXPECT_TRUE(install.fake.children.runs.empty());

  context.journal.reset();
  const auto refused = remove_stages(install.system, context, record);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, FailureReason::journal_corrupt);
  install.expect_released();
}

#endif  // ZELVOR_CRASH_POINTS

}  // namespace
}  // namespace txn::engine
