// "--apply" end to end under Wine, through the real executables (windows-e2e build, with the Wine
// test profile standing in for LocalSystem and trusted owners): a payload built from the built
// programs (the service, the installer's own copy, the stand-in core and its data files, the
// stand-in client, an uninstaller) in a stage folder beside the root, installed by the staged
// installer; then updated, updated while a core runs from the root, and updated with a service
// that fails to start (the release build's service, which stops at its first start-up step under
// Wine), which rolls back to the old install that runs again. Each run is checked on disk, in
// Wine's service control manager and registry, in its engine record, and over the service's pipe.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/win/handles.h"
#include "tests/common/win/host_files.h"
#include "tests/e2e/service_fixture.h"
#include "tests/txn/scm/scm_test_support.h"
#include "tests/txn/scm/win/service_test_support.h"
#include "txn/scm/service_query.h"

#ifndef ZELVOR_INSTALLER_EXE
#error "the paths of the built programs must be given"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::win::UniqueHandle;
using test_support::host_path;
using test_support::read_file;

constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zelvor";
constexpr const wchar_t* kProtocolKey = L"Software\\Classes\\zelvor";
constexpr const wchar_t* kClientKey = L"Software\\Zelvor\\Zelvor";

// The files of one payload: relative path in the root, and where its bytes come from.
using Payload = std::map<std::wstring, std::wstring>;

Payload release_payload() {
  const std::string data = ZELVOR_STAND_IN_DATA_DIR;
  return {
      {L"resources\\zelvor-service.exe", host_path(ZELVOR_SERVICE_EXE)},
      {L"resources\\zelvor-service-install.exe", host_path(ZELVOR_INSTALLER_EXE)},
      {L"resources\\Country.mmdb", host_path(data + "/Country.mmdb")},
      {L"resources\\geosite.dat", host_path(data + "/geosite.dat")},
      {L"resources\\geoip.dat", host_path(data + "/geoip.dat")},
      {L"zelvor-mihomo.exe", host_path(ZELVOR_STAND_IN_CORE)},
      {L"zelvor-client.exe", host_path(ZELVOR_CLIENT_EXE)},
      {L"uninstall.exe", host_path(ZELVOR_STAND_IN_SERVICE)},
  };
}

std::wstring registry_text(const wchar_t* key, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr,
                     buffer, &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return buffer;
}

DWORD registry_dword(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                     nullptr, &value, &size) != ERROR_SUCCESS) {
    return ~0u;
  }
  return value;
}

void delete_registry_entries() {
  for (const wchar_t* key : {kUninstallKey, kProtocolKey, kClientKey}) {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, 0);
  }
}

// Runs a program with its arguments and waits for its exit code (~0u when it could not run or
// did not end in time).
DWORD run(const std::wstring& exe, const std::wstring& arguments) {
  std::wstring command = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
    return ~0u;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (::WaitForSingleObject(process.get(), 180000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    return ~0u;
  }
  DWORD code = ~0u;
  ::GetExitCodeProcess(process.get(), &code);
  return code;
}

// The files below a folder with their contents, the service's own folders left out.
std::map<std::wstring, std::string> tree_of(const std::wstring& folder) {
  std::map<std::wstring, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::wstring rel = fs::relative(it->path(), folder).wstring();
    if (rel.starts_with(L".zelvor-service-v3") || rel.starts_with(L"service-logs")) continue;
    tree[rel] = it->is_directory() ? std::string("<folder>") : read_file(it->path().wstring());
  }
  return tree;
}

txn::scm::InstalledService installed_service(txn::sys::ServiceControl& services) {
  auto installed = txn::scm::query_config(services);
  if (!installed || !*installed) return {};
  return **installed;
}

// C:\zelvor-apply-<pid> holding the root, the stages and the diagnostics folder.
class ApplyE2e : public testing::Test {
 protected:
  ApplyE2e() {
    base_ = L"C:\\zelvor-apply-" + std::to_wstring(::GetCurrentProcessId());
    root_ = base_ + L"\\Zelvor";
    diagnostics_ = base_ + L"\\Zelvor-Install-Diagnostics";
    std::error_code ignored;
    fs::remove_all(base_, ignored);
    fs::create_directories(diagnostics_, ignored);
    delete_registry_entries();
  }

  ~ApplyE2e() override {
    test_support::remove_service();
    delete_registry_entries();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // A stage folder with the staged installer and the payload; returns its transaction id.
  std::wstring stage(const Payload& payload,
                     const std::map<std::wstring, std::string>& extra = {}) {
    wchar_t txid[33];
    std::swprintf(txid, 33, L"%032x", ++stages_);
    const std::wstring folder = base_ + L"\\.Zelvor-upgrade-" + txid;
    fs::create_directories(folder + L"\\payload\\resources");
    EXPECT_TRUE(::CopyFileW(host_path(ZELVOR_INSTALLER_EXE).c_str(),
                            (folder + L"\\zelvor-service-install.exe").c_str(), FALSE));
    for (const auto& [rel, source] : payload) {
      const std::wstring target = folder + L"\\payload\\" + rel;
      fs::create_directories(fs::path(target).parent_path());
      EXPECT_TRUE(::CopyFileW(source.c_str(), target.c_str(), FALSE)) << fs::path(rel);
    }
    for (const auto& [rel, text] : extra) {
      const std::wstring target = folder + L"\\payload\\" + rel;
      fs::create_directories(fs::path(target).parent_path());
      EXPECT_TRUE(test_support::write_file(target, text));
    }
    last_stage_ = folder;
    return txid;
  }

  // Runs the last stage's installer with "--apply".
  DWORD apply() {
    return run(last_stage_ + L"\\zelvor-service-install.exe", L"--apply --root \"" + root_ + L"\"");
  }

  std::string record(const std::wstring& txid) const {
    return read_file(diagnostics_ + L"\\engine-" + txid + L"-apply.json");
  }

  // The service answers on its pipe, as the running service of this root.
  static void expect_service_answers() {
    const auto reply = e2e::exchange(e2e::envelope({{"action", "capabilities"}}));
    EXPECT_EQ(e2e::result_of(reply), "capabilities");
  }

  void expect_installed(const Payload& payload) {
    for (const auto& [rel, source] : payload) {
      EXPECT_EQ(read_file(root_ + L"\\" + rel), read_file(source)) << fs::path(rel);
    }
    const auto service = installed_service(real_.services);
    EXPECT_EQ(service.state, txn::scm::ServiceRunState::running);
    EXPECT_EQ(service.config.binary_path,
              "\"" + fs::path(root_).string() + "\\resources\\zelvor-service.exe\"");
    EXPECT_EQ(service.config.start_type, "auto");
    EXPECT_EQ(registry_text(kUninstallKey, L"InstallLocation"), L"\"" + root_ + L"\"");
    EXPECT_EQ(registry_text(kUninstallKey, L"UninstallString"),
              L"\"" + root_ + L"\\uninstall.exe\"");
    EXPECT_NE(registry_text(L"Software\\Classes\\zelvor\\shell\\open\\command", L""), L"<missing>");
    expect_service_answers();
  }

  test_support::RealServices real_;
  std::wstring base_;
  std::wstring root_;
  std::wstring diagnostics_;
  std::wstring last_stage_;
  int stages_ = 0x100;
};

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
  ASSERT_TRUE(::CreateProcessW(core.c_str(), command.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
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
