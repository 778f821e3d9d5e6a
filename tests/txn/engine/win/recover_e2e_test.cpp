// The crash matrix's part under Wine, through the real executables (windows-e2e build): an
// install made by the staged installer is updated by runs cut at a crash point (the file
// "crash-point.txt" in the stage folder names it; the installer ends there with exit code 99, no
// cleanup), after placing, after configuring, after committing and during a rollback, then
// removed by a run cut during the removal, whose first recovery is cut in turn. Each cut is
// followed by the real "--recover" from the same stage and by a second one, which must find
// nothing to recover (15). The journal left by the cut, the files under the root,
// "zelvor_service" (configuration and state, and its answer on the pipe) and the install's
// registry entries are checked against the state before or after.
// A recovery typed with the root in other letters rolls back as one typed in the cut run's own.
// Then the two states an administrator's hand leaves an installed service in that an update
// cannot prove to be the install's own, each refused before anything is written: its account
// changed, and its image deleted with the install's folder.

#include "tests/txn/engine/win/apply_e2e_support.h"

#include <chrono>
#include <string_view>

#include "txn/scm/service_run.h"

namespace {

using namespace apply_e2e;

// What a cut must leave as it was before or after: the files (the service's own folders left
// out), the service, and the install's registry entries.
struct InstallState {
  std::map<std::wstring, std::string> files;
  txn::model::ScmConfig service;
  txn::scm::ServiceRunState state = txn::scm::ServiceRunState::stopped;
  std::wstring location;
  DWORD size = 0;
  std::wstring open_command;
  bool operator==(const InstallState&) const = default;
};

class RecoverE2e : public ApplyE2e {
 protected:
  // Runs the last stage's command cut at the point: the process ends with 99.
  DWORD cut_at(const char* point, const std::wstring& command) {
    return cut_at(point, command, root_);
  }
  DWORD cut_at(const char* point, const std::wstring& command, const std::wstring& root) {
    const std::wstring file = last_stage_ + L"\\crash-point.txt";
    EXPECT_TRUE(test_support::write_file(file, point));
    const DWORD code =
        run(last_stage_ + L"\\zelvor-service-install.exe", command + L" --root \"" + root + L"\"");
    ::DeleteFileW(file.c_str());
    return code;
  }

  DWORD recover() { return recover(root_); }
  DWORD recover(const std::wstring& root) {
    return run(last_stage_ + L"\\zelvor-service-install.exe",
               L"--recover --root \"" + root + L"\"");
  }

  // The service's account set by another program, as "sc config <service> obj= <account>".
  static DWORD set_service_account(const std::wstring& account) {
    return run(host_path(ZELVOR_SC_EXE), L"config zelvor_service obj= \"" + account + L"\"");
  }

  std::string journal() const { return read_file(last_stage_ + L"\\journal\\txn.json"); }
  std::string recovery_record(const std::wstring& txid) const {
    return read_file(diagnostics_ + L"\\engine-" + txid + L"-recover.json");
  }

  InstallState state() {
    const auto service = installed_service(real_.services);
    return {tree_of(root_),
            service.config,
            service.state,
            registry_text(kUninstallKey, L"InstallLocation"),
            registry_dword(kUninstallKey, L"EstimatedSize"),
            registry_text(L"Software\\Classes\\zelvor\\shell\\open\\command", L"")};
  }

  // An update cut at the point, recovered to `expected` (exit code 10 or 0), then recovered again.
  void cut_update(const Payload& payload, const char* point, const std::string& marks,
                  DWORD recovered, const std::string& outcome) {
    SCOPED_TRACE(point);
    const std::wstring txid = stage(payload, {{L"notes.txt", point}});
    DWORD cut = cut_at(point, L"--apply");
    std::string expected_marks = "\"marks\":[" + marks + "]";
    // The apply's rollback may stop before the point, at a service still between states (it does
    // not wait for one): it is left to "--recover", whose rollback is cut there instead once the
    // service has settled (each try that finds it unsettled may add a rolling_back mark). A loaded
    // Wine reports a service pending for a while: the tries go on for up to three minutes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (cut == 20 && std::string_view(point).starts_with("rollback:") &&
           std::chrono::steady_clock::now() < end) {
      ::Sleep(500);
      cut = cut_at(point, L"--recover");
      expected_marks = "\"marks\":[" + marks + ",\"rolling_back\"";
    }
    ASSERT_EQ(cut, 99u);
    EXPECT_NE(journal().find(expected_marks), std::string::npos) << journal();
    EXPECT_EQ(recover(), recovered) << recovery_record(txid);
    EXPECT_NE(recovery_record(txid).find("\"outcome\":\"" + outcome + "\""), std::string::npos)
        << recovery_record(txid);
    EXPECT_EQ(recover(), 15u);
    EXPECT_FALSE(fs::exists(last_stage_ + L"\\journal"));
  }
};

TEST_F(RecoverE2e, EveryCutIsRecoveredToTheInstallBeforeOrAfter) {
  // The desktop client is a probe that ends at once, so the removal's maintenance runs are short.
  Payload payload = release_payload();
  payload[L"zelvor-client.exe"] = host_path(ZELVOR_CHILD_PROBE);
  const std::wstring first = stage(payload, {{L"docs\\readme.txt", "first"}});
  ASSERT_EQ(apply(), 0u) << record(first);
  const InstallState installed = state();

  // Cut after placing, and after configuring: rolled back to the install as it was, whose
  // service runs again and answers.
  cut_update(payload, "place:all_placed", "\"planned\",\"fenced\",\"placing\"", 10, "rolled_back");
  EXPECT_TRUE(state() == installed);
  expect_service_answers();
  cut_update(payload, "mark:configured", "\"planned\",\"fenced\",\"placing\",\"configured\"", 10,
             "rolled_back");
  EXPECT_TRUE(state() == installed);
  expect_service_answers();

  // Cut after committing: checked, verified again and finalized into the update.
  cut_update(payload, "mark:committed",
             "\"planned\",\"fenced\",\"placing\",\"configured\",\"committed\"", 0, "committed");
  expect_installed(payload);
  EXPECT_EQ(read_file(root_ + L"\\notes.txt"), "mark:committed");
  EXPECT_FALSE(fs::exists(root_ + L"\\docs"));
  const InstallState updated = state();

  // Cut during the rollback of an update whose service fails to start (the release build's
  // service stops at its first start-up step under Wine): rolled back again from the start.
  Payload failing = payload;
  failing[L"resources\\zelvor-service.exe"] = host_path(ZELVOR_RELEASE_SERVICE_EXE);
  ASSERT_TRUE(fs::exists(failing[L"resources\\zelvor-service.exe"]))
      << "the release build's service is missing: build the windows preset first";
  cut_update(failing, "rollback:op_undone",
             "\"planned\",\"fenced\",\"placing\",\"configured\",\"rolling_back\"", 10,
             "rolled_back");
  EXPECT_TRUE(state() == updated);
  expect_service_answers();

  // Cut during the removal, once the tree is retired: carried on to the end.
  const std::wstring removal = stage({});
  ASSERT_EQ(cut_at("remove:tree_retired", L"--remove"), 99u);
  EXPECT_NE(journal().find("\"marks\":[\"planned\",\"service_deleted\",\"runtime_retired\","
                           "\"maintenance_done\"]"),
            std::string::npos)
      << journal();
  // The recovery that carries it on is cut as well, once the uninstaller is deleted.
  ASSERT_EQ(cut_at("remove:uninstaller_deleted", L"--recover"), 99u);
  EXPECT_NE(journal().find("\"maintenance_done\",\"tree_done\",\"registry_done\","
                           "\"uninstall_key_deleted\"]"),
            std::string::npos)
      << journal();
  EXPECT_FALSE(fs::exists(root_ + L"\\uninstall.exe"));
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_EQ(recover(), 30u) << recovery_record(removal);
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(installed_service(real_.services).config.binary_path, "");
  EXPECT_EQ(registry_text(kUninstallKey, L"InstallLocation"), L"<missing>");
  EXPECT_EQ(registry_text(L"Software\\Classes\\zelvor\\shell\\open\\command", L""), L"<missing>");
  // The desktop client ran once, before the cut; the recoveries did not run it again.
  const std::string log = read_file(base_ + L"\\zelvor-client-maintenance.log");
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(log.data()), log.size() / 2),
            L"--restore-system-proxy\n");
  EXPECT_EQ(recover(), 15u);
  EXPECT_FALSE(fs::exists(last_stage_ + L"\\journal"));
}

// The root typed with its drive letter and its own name in other letters is the same folder, and
// so the same service: a run cut once its service was configured (stopped, so proven by its
// configuration alone) is rolled back by a "--recover" typed in the other letters, as by one typed
// in its own.
TEST_F(RecoverE2e, ARecoveryTypedInOtherLettersRollsBackTheRunItRecovers) {
  const Payload payload = release_payload();
  const std::wstring other = L"c" + root_.substr(1, root_.size() - 7) + L"ZELVOR";
  ASSERT_EQ(other.size(), root_.size());
  ASSERT_NE(other, root_);

  // A first install, typed as usual: its recovery deletes its service and its root.
  const std::wstring first = stage(payload);
  ASSERT_EQ(cut_at("configure:service_configured", L"--apply"), 99u);
  ASSERT_EQ(installed_service(real_.services).state, txn::scm::ServiceRunState::stopped);
  EXPECT_EQ(recover(other), 10u) << recovery_record(first);
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(installed_service(real_.services).config.binary_path, "");
  EXPECT_EQ(recover(other), 15u);

  // An update typed in the other letters: its recovery puts the install back as it was.
  const std::wstring installed_txid = stage(payload, {{L"docs\\readme.txt", "first"}});
  ASSERT_EQ(apply(), 0u) << record(installed_txid);
  const InstallState installed = state();
  const std::wstring update = stage(payload, {{L"notes.txt", "second"}});
  ASSERT_EQ(cut_at("configure:service_configured", L"--apply", other), 99u);
  EXPECT_EQ(recover(), 10u) << recovery_record(update);
  EXPECT_TRUE(state() == installed);
  expect_service_answers();
  EXPECT_EQ(recover(), 15u);
}

// The record of an apply refused for an installed service it cannot prove to be the install's own.
const std::string kUnprovenServiceRefused =
    "\"outcome\":\"refused\",\"exit_code\":11,\"primary\":{\"phase\":\"plan\",\"reason\":"
    "\"foreign_identity\",\"win32\":null,\"rel\":null},\"recovery_error\":null";

// An update proves the installed service to be the install's own before it writes anything: a
// service whose account was changed by hand (zelvor-sc, as an administrator's "sc config") is
// refused and left as it is, running and starting automatically; set back, the update goes through.
TEST_F(RecoverE2e, AnUpdateRefusesAServiceWhoseAccountWasChangedByHandAndLeavesItAsItIs) {
  const Payload payload = release_payload();
  const std::wstring first = stage(payload, {{L"docs\\readme.txt", "first"}});
  ASSERT_EQ(apply(), 0u) << record(first);
  const auto installed_tree = tree_of(root_);
  const txn::model::ScmConfig desired = installed_service(real_.services).config;
  ASSERT_EQ(desired.account, "LocalSystem");
  ASSERT_EQ(desired.start_type, "auto");
  ASSERT_EQ(set_service_account(L"NT AUTHORITY\\LocalService"), 0u);
  txn::model::ScmConfig changed = desired;
  changed.account = "NT AUTHORITY\\LocalService";

  const std::wstring update = stage(payload, {{L"notes.txt", "second"}});
  ASSERT_EQ(apply(), 11u) << record(update);
  EXPECT_NE(record(update).find(kUnprovenServiceRefused), std::string::npos) << record(update);
  // Nothing written: no journal, the stage cleaned as for any refusal, the tree and the service
  // as they were (running, its configuration untouched, not disabled).
  EXPECT_FALSE(fs::exists(last_stage_ + L"\\journal"));
  EXPECT_FALSE(fs::exists(last_stage_ + L"\\payload"));
  EXPECT_EQ(tree_of(root_), installed_tree);
  const auto service = installed_service(real_.services);
  EXPECT_EQ(service.state, txn::scm::ServiceRunState::running);
  EXPECT_EQ(service.config, changed);
  expect_service_answers();

  // The account set back: the update, staged again, goes through under LocalSystem.
  ASSERT_EQ(set_service_account(L"LocalSystem"), 0u);
  const std::wstring again = stage(payload, {{L"notes.txt", "second"}});
  ASSERT_EQ(apply(), 0u) << record(again);
  expect_installed(payload);
  EXPECT_EQ(installed_service(real_.services).config, desired);
  EXPECT_EQ(read_file(root_ + L"\\notes.txt"), "second");
}

// The install's folder deleted by hand, its service left registered and stopped: the service's
// image cannot be proven, so an apply is refused before it makes the root. Once the service is
// deleted ("sc delete"), an apply is a first install.
TEST_F(RecoverE2e, AnApplyRefusesAServiceWhoseImageIsGoneUntilTheServiceIsDeleted) {
  const Payload payload = release_payload();
  const std::wstring first = stage(payload);
  ASSERT_EQ(apply(), 0u) << record(first);
  ASSERT_TRUE(txn::scm::stop_and_wait(real_.services, real_.clock, std::chrono::seconds(30)).ok());
  std::error_code error;
  fs::remove_all(root_, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(fs::exists(root_));

  const std::wstring refused = stage(payload);
  ASSERT_EQ(apply(), 11u) << record(refused);
  EXPECT_NE(record(refused).find(kUnprovenServiceRefused), std::string::npos) << record(refused);
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_FALSE(fs::exists(last_stage_ + L"\\journal"));
  const auto service = installed_service(real_.services);
  EXPECT_EQ(service.state, txn::scm::ServiceRunState::stopped);
  EXPECT_EQ(service.config.start_type, "auto");

  ASSERT_EQ(run(L"C:\\windows\\system32\\sc.exe", L"delete zelvor_service"), 0u);
  const std::wstring fresh = stage(payload);
  ASSERT_EQ(apply(), 0u) << record(fresh);
  expect_installed(payload);
}

}  // namespace
