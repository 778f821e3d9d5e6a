#pragma once
// What the end-to-end tests of the staged commands share under Wine (windows-e2e build): a
// folder C:\zelvor-apply-<pid> holding the root, the stage folders and the diagnostics folder;
// payloads built from the built programs, staged with the installer's own copy; the installer run
// from a stage; and the install read back from disk, Wine's service control manager and registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/win/handles.h"
#include "tests/common/win/host_files.h"
#include "tests/common/win/start_process.h"
#include "tests/e2e/service_fixture.h"
#include "tests/txn/scm/scm_test_support.h"
#include "tests/txn/scm/win/service_test_support.h"
#include "txn/scm/service_query.h"

#ifndef ZELVOR_INSTALLER_EXE
#error "the paths of the built programs must be given"
#endif

namespace apply_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::win::UniqueHandle;
using test_support::host_path;
using test_support::read_file;

inline constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zelvor";
inline constexpr const wchar_t* kProtocolKey = L"Software\\Classes\\zelvor";
inline constexpr const wchar_t* kClientKey = L"Software\\Zelvor\\Zelvor";

// The files of one payload: relative path in the root, and where its bytes come from.
using Payload = std::map<std::wstring, std::wstring>;

inline Payload release_payload() {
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

inline std::wstring registry_text(const wchar_t* key, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr,
                     buffer, &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return buffer;
}

inline DWORD registry_dword(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                     nullptr, &value, &size) != ERROR_SUCCESS) {
    return ~0u;
  }
  return value;
}

inline void delete_registry_entries() {
  for (const wchar_t* key : {kUninstallKey, kProtocolKey, kClientKey}) {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, 0);
  }
}

// Runs a program with its arguments and waits for its exit code (~0u when it could not run or
// did not end in time).
inline DWORD run(const std::wstring& exe, const std::wstring& arguments) {
  std::wstring command = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!test_support::create_process(exe.c_str(), command.data(), FALSE, CREATE_NO_WINDOW, nullptr,
                                    nullptr, &startup, &info)) {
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
inline std::map<std::wstring, std::string> tree_of(const std::wstring& folder) {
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

inline txn::scm::InstalledService installed_service(txn::sys::ServiceControl& services) {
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

}  // namespace apply_e2e
