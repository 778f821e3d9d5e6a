// "--apply" end to end under Wine, through the real executables (windows-e2e build, with the Wine
// test profile standing in for LocalSystem and trusted owners): a payload built from the built
// programs (the service, the installer's own copy, the stand-in core and its data files, the
// stand-in client, an uninstaller) in a stage folder beside the root, installed by the staged
// installer (also with the root typed with a trailing backslash); then updated, updated while a
// core runs from the root, and updated with a service that fails to start (the release build's
// service, which stops at its first start-up step under Wine), which rolls back to the old install
// that runs again. Each run is checked on disk, in Wine's service control manager and registry, in
// its engine record, and over the service's pipe.

#include "tests/common/win/start_process.h"
#include "tests/txn/engine/win/apply_e2e_support.h"

namespace {

using namespace apply_e2e;

TEST_F(ApplyE2e, InstallsAndUpdatesThePayload) {
  const Payload payload = release_payload();
  const std::wstring first = stage(payload, {{L"docs\\old\\readme.txt", "first"}});
  ASSERT_EQ(apply(), 0u) << record(first);
  EXPECT_NE(record(first).find("\"outcome\":\"committed\",\"exit_code\":0,\"primary\":null"),
            std::string::npos)
      << record(first);
  expect_installed(payload);
  EXPECT_EQ(read_file(root_ + L"\\docs\\old\\readme.txt"), "first");
  // The finished stage keeps only its installer and its pointer to the record.
  EXPECT_FALSE(fs::exists(last_stage_ + L"\\payload"));
  EXPECT_FALSE(fs::exists(last_stage_ + L"\\journal"));
  EXPECT_EQ(read_file(last_stage_ + L"\\diag.txt"), fs::path(diagnostics_).string() + "\\engine-" +
                                                        fs::path(first).string() + "-apply.json\n");
  const std::wstring first_stage = last_stage_;

  // The update drops the documents folder and brings a new file; the first stage is swept.
  const std::wstring second = stage(payload, {{L"notes.txt", "second"}});
  ASSERT_EQ(apply(), 0u) << record(second);
  expect_installed(payload);
  EXPECT_EQ(read_file(root_ + L"\\notes.txt"), "second");
  EXPECT_FALSE(fs::exists(root_ + L"\\docs"));
  EXPECT_FALSE(fs::exists(first_stage));
  // The service's own folders were left in place.
  EXPECT_TRUE(fs::exists(root_ + L"\\service-logs\\lifecycle-v3.log"));
}

// The root typed with a trailing backslash (on the command line "...\Zelvor\\", since a single
// backslash before the closing quote would escape it) is the same root: the install is complete and
// names the root without it.
TEST_F(ApplyE2e, AFirstInstallGivenTheRootWithATrailingBackslashInstallsIt) {
  const Payload payload = release_payload();
  const std::wstring txid = stage(payload);
  ASSERT_EQ(
      run(last_stage_ + L"\\zelvor-service-install.exe", L"--apply --root \"" + root_ + L"\\\\\""),
      0u)
      << record(txid);
  EXPECT_NE(record(txid).find("\"outcome\":\"committed\",\"exit_code\":0,\"primary\":null"),
            std::string::npos)
      << record(txid);
  expect_installed(payload);
}

TEST_F(ApplyE2e, AnUpdateEndsACoreRunningFromTheRootFirst) {
  const Payload payload = release_payload();
  const std::wstring first = stage(payload);
  ASSERT_EQ(apply(), 0u) << record(first);

  // A core running from the root, outside the service's job.
  const std::wstring core = root_ + L"\\zelvor-mihomo.exe";
  std::wstring command = L"\"" + core + L"\" --hold-ms 600000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(test_support::create_process(core.c_str(), command.data(), FALSE, CREATE_NO_WINDOW,
                                           nullptr, nullptr, &startup, &info));
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));

  const std::wstring second = stage(payload, {{L"notes.txt", "second"}});
  const DWORD code = apply();
  if (code != 0) ::TerminateProcess(process.get(), 9);
  ASSERT_EQ(code, 0u) << record(second);
  // Ended by the installer with exit code 1, before the new files went into place.
  ASSERT_EQ(::WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.get(), &exit_code);
  EXPECT_EQ(exit_code, 1u);
  expect_installed(payload);
  EXPECT_EQ(read_file(root_ + L"\\notes.txt"), "second");
}

TEST_F(ApplyE2e, AnUpdateWhoseServiceFailsToStartRollsBackToTheOldInstall) {
  const Payload payload = release_payload();
  const std::wstring first = stage(payload, {{L"docs\\readme.txt", "first"}});
  ASSERT_EQ(apply(), 0u) << record(first);
  const auto installed_tree = tree_of(root_);
  const auto service_before = installed_service(real_.services);
  const std::wstring location_before = registry_text(kUninstallKey, L"InstallLocation");
  const DWORD size_before = registry_dword(kUninstallKey, L"EstimatedSize");
  ASSERT_NE(size_before, ~0u);

  // The release build's service: under Wine it stops at its first start-up step.
  Payload failing = payload;
  failing[L"resources\\zelvor-service.exe"] = host_path(ZELVOR_RELEASE_SERVICE_EXE);
  ASSERT_TRUE(fs::exists(failing[L"resources\\zelvor-service.exe"]))
      << "the release build's service is missing: build the windows preset first";
  const std::wstring second = stage(failing, {{L"notes.txt", "second"}});
  ASSERT_EQ(apply(), 10u) << record(second);
  EXPECT_NE(record(second).find("\"outcome\":\"rolled_back\",\"exit_code\":10,\"primary\":{"
                                "\"phase\":\"verify\",\"reason\":\"verify_failed\""),
            std::string::npos)
      << record(second);
  EXPECT_NE(record(second).find("\"recovery_error\":null"), std::string::npos);

  // Byte for byte the old install, the old service running again and answering, and the
  // registry as it was.
  EXPECT_EQ(tree_of(root_), installed_tree);
  const auto service_after = installed_service(real_.services);
  EXPECT_EQ(service_after.config, service_before.config);
  EXPECT_EQ(service_after.state, txn::scm::ServiceRunState::running);
  EXPECT_EQ(registry_text(kUninstallKey, L"InstallLocation"), location_before);
  EXPECT_EQ(registry_dword(kUninstallKey, L"EstimatedSize"), size_before);
  expect_service_answers();
  // The rolled-back stage is finished and cleaned.
  EXPECT_FALSE(fs::exists(last_stage_ + L"\\journal"));
}

}  // namespace
