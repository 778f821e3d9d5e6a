/*
 * Lays out an install by hand for each test. The constructor copies the built programs into a
 * private root and removes any leftover service first. install_service and write_registry_entries
 * add the service and the registry entries only when a test asks. The destructor deletes the
 * service, the uninstall key and the machine client keys again. run starts an installer copy and
 * waits up to three minutes for its exit code.
 */
#include "tests/txn/engine/win/installed_root.h"

#include <chrono>

#include "tests/common/win/host_files.h"
#include "tests/common/win/start_process.h"
#include "tests/txn/scm/win/service_test_support.h"
#include "txn/engine/service_steps.h"
#include "txn/model/scm_config.h"
#include "txn/registry/entries.h"
#include "txn/scm/service_config.h"

#if !defined(ZELVOR_SERVICE_EXE) || !defined(ZELVOR_INSTALLER_EXE) || \
    !defined(ZELVOR_STAND_IN_CORE) || !defined(ZELVOR_CHILD_PROBE) || \
    !defined(ZELVOR_STAND_IN_DATA_DIR)
#error "the paths of the built programs must be given"
#endif

namespace txn::test {

namespace {

// host_path turns the build's path into one Windows can open. FALSE lets the copy overwrite a file
// already at the target.
bool copy(const std::string& unix_source, const std::wstring& target) {
  return ::CopyFileW(test_support::host_path(unix_source).c_str(), target.c_str(), FALSE) != FALSE;
}

std::string narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

}  // namespace

InstalledRoot::InstalledRoot(const wchar_t* tag) : folder_(tag) {
  // A service left by an earlier test would otherwise meet this fresh root.
  test_support::remove_service();
  const std::wstring resources = root() + L"\\resources";
  const std::string data = ZELVOR_STAND_IN_DATA_DIR;
  // The && chain stops at the first failing folder or copy and leaves ready_ false.
  ready_ = ::CreateDirectoryW(root().c_str(), nullptr) &&
           ::CreateDirectoryW(resources.c_str(), nullptr) &&
           ::CreateDirectoryW(diagnostics().c_str(), nullptr) &&
           copy(ZELVOR_SERVICE_EXE, resources + L"\\zelvor-service.exe") &&
           copy(ZELVOR_INSTALLER_EXE, resources + L"\\zelvor-service-install.exe") &&
           copy(data + "/Country.mmdb", resources + L"\\Country.mmdb") &&
           copy(data + "/geosite.dat", resources + L"\\geosite.dat") &&
           copy(data + "/geoip.dat", resources + L"\\geoip.dat") &&
           copy(ZELVOR_STAND_IN_CORE, root() + L"\\zelvor-mihomo.exe") &&
           copy(ZELVOR_CHILD_PROBE, root() + L"\\zelvor-client.exe") &&
           copy(ZELVOR_CHILD_PROBE, root() + L"\\uninstall.exe");
  // The holding programs' kill-on-close job must exist too, or start_core could leave a core
  // running past the test.
  ready_ = ready_ && programs_.ready();
}

InstalledRoot::~InstalledRoot() {
  test_support::remove_service();
  (void)registry::delete_uninstall_key(system_.registry);
  (void)registry::remove_machine_client_keys(system_.registry, root_path());
}

bool InstalledRoot::install_service() {
  // The configuration is applied first, then ensure_service is asked for the service, and both
  // must succeed.
  const model::ScmConfig desired = model::desired_scm_config(narrow(root()));
  return scm::apply_config(system_.services, desired).ok() &&
         engine::ensure_service(system_, desired, true).ok();
}

bool InstalledRoot::write_registry_entries() {
  return registry::write_entries(registry::machine_registry(system_.registry), root_path(), 1 << 20)
      .ok();
}

bool InstalledRoot::make_stage() {
  return ::CreateDirectoryW(stage().c_str(), nullptr) &&
         copy(ZELVOR_INSTALLER_EXE, stage() + L"\\zelvor-service-install.exe");
}

HANDLE InstalledRoot::start_core() {
  return programs_.start(root() + L"\\zelvor-mihomo.exe");
}

int InstalledRoot::run(const std::wstring& installer, const std::wstring& arguments) {
  std::wstring command = L"\"" + installer + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (!test_support::create_process(installer.c_str(), command.data(), FALSE, CREATE_NO_WINDOW,
                                    nullptr, nullptr, &startup, &started)) {
    return -1;
  }
  common::win::UniqueHandle process(started.hProcess);
  common::win::UniqueHandle thread(started.hThread);
  // 180000 ms is three minutes. An installer still running then is terminated with exit code 1,
  // and -1 is returned.
  if (::WaitForSingleObject(process.get(), 180000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    return -1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // The DWORD exit code is cast to int, so a code such as 10 comes back as 10.
  return static_cast<int>(code);
}

std::string InstalledRoot::read(const std::wstring& path) {
  return test_support::read_file(path);
}

}  // namespace txn::test
