// The crash matrix's part under Wine, through the real executables (windows-e2e build): an
// install made by the staged installer is updated by runs cut at a crash point (the file
// "crash-point.txt" in the stage folder names it; the installer ends there with exit code 99, no
// cleanup), after placing, after configuring, after committing and during a rollback, then
// removed by a run cut during the removal, whose first recovery is cut in turn. Each cut is
// followed by the real "--recover" from the same stage and by a second one, which must find
// nothing to recover (15). The journal left by the cut, the files under the root,
// "zelvor_service" (configuration and state, and its answer on the pipe) and the install's
// registry entries are checked against the state before or after.
// Then the road out of an update that cannot stop the service, whose account another program
// (zelvor-sc, as an administrator's "sc config") changed: the update and the recoveries leave the
// old install whole and the service disabled, the repair waits for the transaction, and once the
// account is set back the recovery rolls back, the repair puts the account right and the update
// goes through.

#include "tests/txn/engine/win/apply_e2e_support.h"

#include <chrono>
#include <string_view>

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
    const std::wstring file = last_stage_ + L"\\crash-point.txt";
    EXPECT_TRUE(test_support::write_file(file, point));
    const DWORD code =
        run(last_stage_ + L"\\zelvor-service-install.exe", command + L" --root \"" + root_ + L"\"");
    ::DeleteFileW(file.c_str());
    return code;
  }

  DWORD recover() {
    return run(last_stage_ + L"\\zelvor-service-install.exe",
               L"--recover --root \"" + root_ + L"\"");
  }

  // The installed copy's "--repair", and its record.
  DWORD repair() {
    return run(root_ + L"\\resources\\zelvor-service-install.exe",
               L"--repair --root \"" + root_ + L"\"");
  }
  std::string repair_record() const {
    return read_file(diagnostics_ + L"\\engine-none-repair.json");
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

// The installer stops only a service it has proven to be the install's own, configured
// to run as LocalSystem: a service whose account was changed by hand is left running.
TEST_F(RecoverE2e, AnUpdateHeldUpByAServiceAccountChangedByHandIsRecoveredOnceItIsSetBack) {
  const Payload payload = release_payload();
  const std::wstring first = stage(payload, {{L"docs\\readme.txt", "first"}});
  ASSERT_EQ(apply(), 0u) << record(first);
  const auto installed_tree = tree_of(root_);
  const txn::model::ScmConfig desired = installed_service(real_.services).config;
  ASSERT_EQ(desired.account, "LocalSystem");
  ASSERT_EQ(set_service_account(L"NT AUTHORITY\\LocalService"), 0u);

  // The update disables the service, cannot prove it and so does not stop it; its rollback cannot
  // either. The old install is whole, the service runs disabled.
  const std::string held =
      "{\"phase\":\"quiesce\",\"reason\":\"service_stop_timeout\","
      "\"win32\":null,\"rel\":null}";
  const std::string rollback_held =
      "{\"phase\":\"rollback\",\"reason\":\"service_stop_timeout\","
      "\"win32\":null,\"rel\":null}";
  const std::wstring update = stage(payload, {{L"notes.txt", "second"}});
  ASSERT_EQ(apply(), 20u) << record(update);
  EXPECT_NE(record(update).find("\"outcome\":\"recovery_pending\",\"exit_code\":20,\"primary\":" +
                                held + ",\"recovery_error\":" + rollback_held),
            std::string::npos)
      << record(update);
  EXPECT_EQ(tree_of(root_), installed_tree);
  auto service = installed_service(real_.services);
  EXPECT_EQ(service.state, txn::scm::ServiceRunState::running);
  EXPECT_EQ(service.config.start_type, "disabled");
  EXPECT_EQ(service.config.account, "NT AUTHORITY\\LocalService");

  // Nothing moves while the account stays: the recovery's rollback is held the same way, and the
  // repair waits for the unfinished transaction.
  EXPECT_EQ(recover(), 20u) << recovery_record(update);
  EXPECT_NE(recovery_record(update).find("\"outcome\":\"recovery_pending\",\"exit_code\":20,"
                                         "\"primary\":" +
                                         rollback_held + ",\"recovery_error\":null"),
            std::string::npos)
      << recovery_record(update);
  EXPECT_EQ(repair(), 14u) << repair_record();
  EXPECT_NE(repair_record().find("\"outcome\":\"recovery_required\",\"exit_code\":14,"
                                 "\"primary\":null"),
            std::string::npos)
      << repair_record();
  EXPECT_EQ(tree_of(root_), installed_tree);
  service = installed_service(real_.services);
  EXPECT_EQ(service.state, txn::scm::ServiceRunState::running);
  EXPECT_EQ(service.config.start_type, "disabled");

  // The account set back: the rollback stops the service and restores the configuration it
  // recorded before the update, the changed account included.
  ASSERT_EQ(set_service_account(L"LocalSystem"), 0u);
  ASSERT_EQ(recover(), 10u) << recovery_record(update);
  EXPECT_NE(recovery_record(update).find("\"outcome\":\"rolled_back\",\"exit_code\":10,"
                                         "\"primary\":null,\"recovery_error\":null"),
            std::string::npos)
      << recovery_record(update);
  // The finished stage keeps only its installer and "diag.txt": the update is staged again.
  EXPECT_FALSE(fs::exists(last_stage_ + L"\\journal"));
  EXPECT_FALSE(fs::exists(last_stage_ + L"\\payload"));
  EXPECT_TRUE(fs::exists(last_stage_ + L"\\zelvor-service-install.exe"));
  EXPECT_EQ(tree_of(root_), installed_tree);
  service = installed_service(real_.services);
  EXPECT_EQ(service.state, txn::scm::ServiceRunState::running);
  txn::model::ScmConfig as_recorded = desired;
  as_recorded.account = "NT AUTHORITY\\LocalService";
  EXPECT_EQ(service.config, as_recorded);
  expect_service_answers();

  // The repair puts the desired configuration back; then the update, staged again, goes through.
  ASSERT_EQ(repair(), 0u) << repair_record();
  EXPECT_EQ(installed_service(real_.services).config, desired);
  const std::wstring again = stage(payload, {{L"notes.txt", "second"}});
  ASSERT_EQ(apply(), 0u) << record(again);
  expect_installed(payload);
  EXPECT_EQ(installed_service(real_.services).config.account, "LocalSystem");
  EXPECT_EQ(read_file(root_ + L"\\notes.txt"), "second");
}

}  // namespace
