#pragma once
// Running the built zelvor-service-install.exe under Wine from a layout of its own: a parent
// folder on drive C with the install root, a stage folder holding a copy of the installer, and
// optionally the diagnostics folder.

#include <windows.h>

#include <string>

#include "common/win/handles.h"
#include "tests/common/win/host_files.h"
#include "tests/common/win/start_process.h"
#include "tests/txn/fs/win/scratch_folder.h"

namespace installer_test {

inline constexpr const wchar_t* kTxid = L"0123456789abcdef0123456789abcdef";
inline constexpr const wchar_t* kMutexName = L"Global\\Zelvor.ManagedInstaller.Transaction.v3";

struct Layout {
  explicit Layout(const wchar_t* tag, bool diagnostics) : parent(tag) {
    root = parent.path() + L"\\Zelvor";
    stage = parent.path() + L"\\.Zelvor-upgrade-" + kTxid;
    diagnostics_dir = parent.path() + L"\\Zelvor-Install-Diagnostics";
    ::CreateDirectoryW(root.c_str(), nullptr);
    ::CreateDirectoryW(stage.c_str(), nullptr);
    if (diagnostics) ::CreateDirectoryW(diagnostics_dir.c_str(), nullptr);
    installer = stage + L"\\zelvor-service-install.exe";
    copied = ::CopyFileW(test_support::host_path(ZELVOR_INSTALLER_EXE).c_str(), installer.c_str(),
                         FALSE) != FALSE;
  }

  // Runs the installer with `arguments` and returns its exit code (or ~0u when it could not run).
  DWORD run(const std::wstring& arguments) const {
    std::wstring command = L"\"" + installer + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!test_support::create_process(installer.c_str(), command.data(), FALSE, 0, nullptr,
                                      parent.path().c_str(), &startup, &info)) {
      return ~0u;
    }
    common::win::UniqueHandle process(info.hProcess);
    common::win::UniqueHandle thread(info.hThread);
    if (::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) return ~0u;
    DWORD code = ~0u;
    ::GetExitCodeProcess(process.get(), &code);
    return code;
  }

  std::string read(const std::wstring& path) const { return test_support::read_file(path); }

  txn::test::ScratchFolder parent;
  std::wstring root;
  std::wstring stage;
  std::wstring diagnostics_dir;
  std::wstring installer;
  bool copied = false;
};

}  // namespace installer_test
