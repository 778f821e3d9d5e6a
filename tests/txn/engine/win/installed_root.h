#pragma once
// An install laid out by hand the way an apply leaves it, for the installer's end-to-end tests
// under Wine: a private folder holding the root (the service and the installer's own copy in
// "resources" with the core's data files, the stand-in core, the stand-in client and an
// uninstaller), the diagnostics folder beside it, "zelvor_service" configured as desired and
// running, and the registry entries. Everything is removed again when the test ends.

#include <windows.h>

#include <string>
#include <vector>

#include "common/win/handles.h"
#include "tests/txn/engine/win/holding_programs.h"
#include "tests/txn/fs/win/scratch_folder.h"
#include "txn/sys/win/win_system.h"

namespace txn::test {

inline constexpr const wchar_t* kTestTxid = L"0123456789abcdef0123456789abcdef";

class InstalledRoot {
 public:
  explicit InstalledRoot(const wchar_t* tag);
  ~InstalledRoot();
  InstalledRoot(const InstalledRoot&) = delete;
  InstalledRoot& operator=(const InstalledRoot&) = delete;

  // The files are in place (the service and registry entries are installed on request).
  bool ready() const { return ready_; }
  std::wstring parent() const { return folder_.path(); }
  std::wstring root() const { return folder_.path() + L"\\Zelvor"; }
  std::wstring diagnostics() const { return folder_.path() + L"\\Zelvor-Install-Diagnostics"; }
  std::wstring stage() const { return folder_.path() + L"\\.Zelvor-upgrade-" + kTestTxid; }
  sys::Path root_path() const {
    const std::wstring path = root();
    return sys::Path(path.begin(), path.end());
  }
  sys::System& system() { return system_; }

  // "zelvor_service" with the desired configuration for this root, started and running.
  bool install_service();
  // The fifteen registry entries of this root.
  bool write_registry_entries();
  // A stage folder beside the root holding a copy of the installer.
  bool make_stage();
  // Starts the stand-in core from the root, holding for ten minutes; the handle stays here.
  HANDLE start_core();

  // Runs an installer copy with the arguments and waits for it: its exit code, or -1.
  static int run(const std::wstring& installer, const std::wstring& arguments);
  // The whole file as text (UTF-8 or bytes), empty when missing.
  static std::string read(const std::wstring& path);

 private:
  ScratchFolder folder_;
  sys::WinSystem win_;
  sys::System system_ = win_.system();
  bool ready_ = false;
  HoldingPrograms programs_;
};

}  // namespace txn::test
