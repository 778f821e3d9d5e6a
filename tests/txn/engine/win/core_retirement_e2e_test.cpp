// Core retirement against real processes under Wine (windows-e2e build: the trusted opens of the
// core need the profile's stand-in owner): stand-in cores started from the root are proven and
// ended with exit code 1, a core-named program from another folder runs on, and any other
// program under the root, or an old pipe still served, fails the call.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "common/win/handles.h"
#include "tests/common/win/host_files.h"
#include "tests/txn/engine/win/holding_programs.h"
#include "tests/txn/fs/win/scratch_folder.h"
#include "txn/engine/core_retirement.h"
#include "txn/sys/win/win_system.h"

#ifndef ZELVOR_STAND_IN_CORE
#error "the stand-in core's path must be given"
#endif

namespace txn::engine {
namespace {

using common::win::UniqueHandle;
using test::ScratchFolder;

// A root with the stand-in core as "zelvor-mihomo.exe" and as "helper.exe", and the same core
// outside it in "other"; every program started here is ended with the test at the latest.
class CoreRoot {
 public:
  CoreRoot() : folder_(L"retire") {
    ::CreateDirectoryW(root().c_str(), nullptr);
    ::CreateDirectoryW(other().c_str(), nullptr);
    const std::wstring core = test_support::host_path(ZELVOR_STAND_IN_CORE);
    ready_ = ::CopyFileW(core.c_str(), (root() + L"\\zelvor-mihomo.exe").c_str(), FALSE) &&
             ::CopyFileW(core.c_str(), (root() + L"\\helper.exe").c_str(), FALSE) &&
             ::CopyFileW(core.c_str(), (other() + L"\\zelvor-mihomo.exe").c_str(), FALSE);
  }

  bool ready() const { return ready_ && programs_.ready(); }
  std::wstring root() const { return folder_.path() + L"\\Zelvor"; }
  std::wstring other() const { return folder_.path() + L"\\other"; }
  sys::Path root_path() const {
    const std::wstring path = root();
    return sys::Path(path.begin(), path.end());
  }

  HANDLE start(const std::wstring& exe) { return programs_.start(exe); }

 private:
  ScratchFolder folder_;
  bool ready_ = false;
  test::HoldingPrograms programs_;
};

bool running(HANDLE process) {
  return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

DWORD exit_code(HANDLE process) {
  DWORD code = 0;
  ::WaitForSingleObject(process, 5000);
  ::GetExitCodeProcess(process, &code);
  return code;
}

// Whether this process's token has SeDebugPrivilege enabled.
bool debug_privilege_enabled() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const UniqueHandle token(raw);
  LUID debug{};
  if (!::LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &debug)) return false;
  std::vector<std::uint64_t> words(512, 0);
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenPrivileges, words.data(),
                             static_cast<DWORD>(words.size() * 8), &size)) {
    return false;
  }
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(words.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = privileges->Privileges[i];
    if (entry.Luid.LowPart == debug.LowPart && entry.Luid.HighPart == debug.HighPart) {
      return (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  return false;
}

std::string retire(const CoreRoot& root) {
  sys::WinSystem win;
  sys::System system = win.system();
  auto result = retire_core_processes(system, root.root_path());
  return result ? "ok" : result.error().to_string();
}

TEST(CoreRetirementE2e, EndsTheRootsCoresAndLeavesANamesakeElsewhere) {
  CoreRoot root;
  ASSERT_TRUE(root.ready());
  const HANDLE first = root.start(root.root() + L"\\zelvor-mihomo.exe");
  const HANDLE second = root.start(root.root() + L"\\zelvor-mihomo.exe");
  const HANDLE namesake = root.start(root.other() + L"\\zelvor-mihomo.exe");
  ASSERT_TRUE(first && second && namesake);

  EXPECT_EQ(retire(root), "ok");
  // Asked for on the way: without it an administrator cannot end a core of another user.
  EXPECT_TRUE(debug_privilege_enabled());
  EXPECT_EQ(exit_code(first), 1u);
  EXPECT_EQ(exit_code(second), 1u);
  EXPECT_TRUE(running(namesake));
}

TEST(CoreRetirementE2e, AnotherProgramUnderTheRootFailsTheCall) {
  CoreRoot root;
  ASSERT_TRUE(root.ready());
  const HANDLE core = root.start(root.root() + L"\\zelvor-mihomo.exe");
  const HANDLE helper = root.start(root.root() + L"\\helper.exe");
  ASSERT_TRUE(core && helper);

  EXPECT_EQ(retire(root), "process_under_root");
  EXPECT_EQ(exit_code(core), 1u);
  EXPECT_TRUE(running(helper));
}

TEST(CoreRetirementE2e, AnOldPipeStillServedFailsTheCall) {
  CoreRoot root;
  ASSERT_TRUE(root.ready());
  const HANDLE core = root.start(root.root() + L"\\zelvor-mihomo.exe");
  ASSERT_TRUE(core);
  UniqueHandle pipe(::CreateNamedPipeW(L"\\\\.\\pipe\\zelvor-mihomo", PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(pipe);

  EXPECT_EQ(retire(root), "endpoint_present");
  EXPECT_EQ(exit_code(core), 1u);
  pipe.reset();
  EXPECT_EQ(retire(root), "ok");
}

TEST(CoreRetirementE2e, WithoutACoreNothingIsEnded) {
  CoreRoot root;
  ASSERT_TRUE(root.ready());
  const HANDLE namesake = root.start(root.other() + L"\\zelvor-mihomo.exe");
  ASSERT_TRUE(namesake);
  ASSERT_TRUE(::DeleteFileW((root.root() + L"\\zelvor-mihomo.exe").c_str()));
  EXPECT_EQ(retire(root), "ok");
  EXPECT_TRUE(running(namesake));
}

}  // namespace
}  // namespace txn::engine
