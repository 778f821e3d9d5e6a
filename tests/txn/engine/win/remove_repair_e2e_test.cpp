// "--remove" and "--repair" through the real installer under Wine (windows-e2e build), on an
// install laid out as an apply leaves it: the removal ends the running core, stops and deletes the
// service, runs the desktop client's maintenance, and leaves neither the root nor the registry
// entries (also when the root is typed with a trailing backslash, and when names the Win32 parser
// would reshape ("a.", "b ", "nul") lie below the root, in the stage's working folders or in an
// older stage); the repair puts back a start type changed by hand and verifies the service over its
// pipe.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "common/win/handles.h"
#include "tests/txn/engine/win/installed_root.h"
#include "txn/registry/entries.h"
#include "txn/registry/registry.h"

namespace txn::test {
namespace {

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool service_installed() {
  common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  common::win::ServiceHandle service(
      ::OpenServiceW(manager.get(), L"zelvor_service", SERVICE_QUERY_STATUS));
  return service.valid();
}

bool key_exists(std::u16string_view key) {
  HKEY opened = nullptr;
  const std::wstring path(key.begin(), key.end());
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened) !=
      ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(opened);
  return true;
}

// The maintenance log the stand-in client writes beside the root, as text.
std::wstring maintenance_log(const InstalledRoot& install) {
  const std::string bytes =
      InstalledRoot::read(install.parent() + L"\\zelvor-client-maintenance.log");
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
}

TEST(RemoveE2e, RemovesARunningInstallEntirely) {
  InstalledRoot install(L"remove");
  ASSERT_TRUE(install.ready());
  ASSERT_TRUE(install.install_service());
  ASSERT_TRUE(install.write_registry_entries());
  ASSERT_TRUE(install.make_stage());
  const HANDLE core = install.start_core();
  ASSERT_NE(core, nullptr);

  EXPECT_EQ(
      InstalledRoot::run(install.stage() + L"\\zelvor-service-install.exe",
                         L"--remove --root \"" + install.root() + L"\" --purge-session-vault"),
      30);

  EXPECT_FALSE(exists(install.root()));
  EXPECT_FALSE(service_installed());
  EXPECT_FALSE(key_exists(registry::kUninstallKey));
  EXPECT_FALSE(key_exists(registry::kProtocolKey));
  ASSERT_EQ(::WaitForSingleObject(core, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(core, &code);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(maintenance_log(install), L"--restore-system-proxy\n--purge-session-vault\n");

  const std::string record =
      InstalledRoot::read(install.diagnostics() + L"\\engine-" + kTestTxid + L"-remove.json");
  EXPECT_NE(record.find("\"outcome\":\"removed\",\"exit_code\":30,\"primary\":null"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\"maintenance\":[{\"command\":\"--restore-system-proxy\",\"exit\":0,"
                        "\"error\":null},{\"command\":\"--purge-session-vault\",\"exit\":0,"
                        "\"error\":null}]"),
            std::string::npos)
      << record;
  // The finished stage keeps only the installer and the record's pointer.
  EXPECT_FALSE(exists(install.stage() + L"\\journal"));
  EXPECT_TRUE(exists(install.stage() + L"\\diag.txt"));
}

// The root typed with a trailing backslash (on the command line "...\Zelvor\\", since a single
// backslash before the closing quote would escape it) is the same root: the removal finishes.
TEST(RemoveE2e, ARootTypedWithATrailingBackslashIsRemovedEntirely) {
  InstalledRoot install(L"remove-slash");
  ASSERT_TRUE(install.ready());
  ASSERT_TRUE(install.install_service());
  ASSERT_TRUE(install.write_registry_entries());
  ASSERT_TRUE(install.make_stage());

  EXPECT_EQ(InstalledRoot::run(install.stage() + L"\\zelvor-service-install.exe",
                               L"--remove --root \"" + install.root() + L"\\\\\""),
            30);

  EXPECT_FALSE(exists(install.root()));
  EXPECT_FALSE(service_installed());
  EXPECT_FALSE(key_exists(registry::kUninstallKey));
  EXPECT_FALSE(key_exists(registry::kProtocolKey));
  const std::string record =
      InstalledRoot::read(install.diagnostics() + L"\\engine-" + kTestTxid + L"-remove.json");
  EXPECT_NE(record.find("\"outcome\":\"removed\",\"exit_code\":30,\"primary\":null"),
            std::string::npos)
      << record;
}

// A path in the verbatim form, the only one that reaches the names below.
std::wstring verbatim(const std::wstring& path) {
  return L"\\\\?\\" + path;
}

// A folder holding "a.", "b " and "nul", as an archive tool or a script can leave them.
bool make_reshaped_names(const std::wstring& folder) {
  if (!::CreateDirectoryW(verbatim(folder).c_str(), nullptr)) return false;
  for (const wchar_t* name : {L"a.", L"b ", L"nul"}) {
    HANDLE file = ::CreateFileW(verbatim(folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(file);
  }
  return true;
}

TEST(RemoveE2e, RemovesNamesTheWin32ParserWouldReshape) {
  InstalledRoot install(L"names");
  ASSERT_TRUE(install.ready());
  ASSERT_TRUE(install.install_service());
  ASSERT_TRUE(install.write_registry_entries());
  ASSERT_TRUE(install.make_stage());
  ASSERT_TRUE(::CreateDirectoryW((install.root() + L"\\data").c_str(), nullptr));
  ASSERT_TRUE(make_reshaped_names(install.root() + L"\\data\\odd"));
  ASSERT_TRUE(::CreateDirectoryW((install.stage() + L"\\payload").c_str(), nullptr));
  ASSERT_TRUE(make_reshaped_names(install.stage() + L"\\payload\\odd"));
  // A finished older stage beside the root (it has no journal), swept before the removal.
  const std::wstring older =
      install.parent() + L"\\.Zelvor-upgrade-00000000000000000000000000000001";
  ASSERT_TRUE(::CreateDirectoryW(older.c_str(), nullptr));
  ASSERT_TRUE(make_reshaped_names(older + L"\\odd"));

  EXPECT_EQ(InstalledRoot::run(install.stage() + L"\\zelvor-service-install.exe",
                               L"--remove --root \"" + install.root() + L"\""),
            30);

  EXPECT_FALSE(exists(install.root()));
  EXPECT_FALSE(service_installed());
  EXPECT_FALSE(key_exists(registry::kUninstallKey));
  EXPECT_FALSE(exists(install.stage() + L"\\payload"));
  EXPECT_FALSE(exists(install.stage() + L"\\journal"));
  EXPECT_FALSE(exists(older));
  const std::string record =
      InstalledRoot::read(install.diagnostics() + L"\\engine-" + kTestTxid + L"-remove.json");
  EXPECT_NE(record.find("\"outcome\":\"removed\",\"exit_code\":30,\"primary\":null"),
            std::string::npos)
      << record;
}

TEST(RepairE2e, PutsBackAStartTypeChangedByHand) {
  InstalledRoot install(L"repair");
  ASSERT_TRUE(install.ready());
  ASSERT_TRUE(install.install_service());
  {
    common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    common::win::ServiceHandle service(
        ::OpenServiceW(manager.get(), L"zelvor_service", SERVICE_CHANGE_CONFIG | SERVICE_STOP));
    ASSERT_TRUE(service);
    ASSERT_TRUE(::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                       SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
    SERVICE_STATUS status{};
    ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  }

  EXPECT_EQ(InstalledRoot::run(install.root() + L"\\resources\\zelvor-service-install.exe",
                               L"--repair --root \"" + install.root() + L"\""),
            0);

  common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  common::win::ServiceHandle service(::OpenServiceW(manager.get(), L"zelvor_service",
                                                    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  ASSERT_TRUE(service);
  std::vector<std::uint64_t> buffer(1024);
  DWORD needed = 0;
  ASSERT_TRUE(::QueryServiceConfigW(service.get(),
                                    reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                    buffer.size() * 8, &needed));
  EXPECT_EQ(reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data())->dwStartType,
            static_cast<DWORD>(SERVICE_AUTO_START));
  SERVICE_STATUS status{};
  ASSERT_TRUE(::QueryServiceStatus(service.get(), &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  const std::string record =
      InstalledRoot::read(install.diagnostics() + L"\\engine-none-repair.json");
  EXPECT_NE(record.find("\"outcome\":\"repaired\",\"exit_code\":0"), std::string::npos) << record;
}

}  // namespace
}  // namespace txn::test
