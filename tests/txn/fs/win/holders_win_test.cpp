// Holder queries through the real Restart Manager. Wine's Restart Manager answers every query
// with no processes, so here a held file shows only that the session runs its calls and ends
// cleanly; the naming of real holders is shown through the process image lookup, on this very
// process.

#include <windows.h>

#include <gtest/gtest.h>

#include "tests/txn/fs/win/scratch_folder.h"
#include "txn/fs/holders.h"
#include "txn/sys/win/win_restart_manager.h"

namespace txn::fs {
namespace {

std::string own_image_name() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  return std::string(name.begin(), name.end());
}

TEST(HoldersWin, AQueryOnAHeldFileRunsAndNamesOnlyRealHolders) {
  sys::WinRestartManager rm;
  txn::test::ScratchFolder folder{L"holders"};
  const std::wstring file = folder.path() + L"\\held.txt";
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  auto holders = query_holders(rm, sys::Path(file.begin(), file.end()));
  ::CloseHandle(held);
  ASSERT_TRUE(holders) << "code " << holders.error();
  // Windows names this process; Wine names nobody.
  for (const Holder& holder : *holders) {
    EXPECT_EQ(holder.pid, ::GetCurrentProcessId());
    EXPECT_EQ(holder.image, own_image_name());
  }
}

TEST(HoldersWin, AFileThatDoesNotExistHasNoHolders) {
  sys::WinRestartManager rm;
  auto holders = query_holders(rm, u"C:\\zt-missing\\nothing.txt");
  ASSERT_TRUE(holders) << "code " << holders.error();
  EXPECT_TRUE(holders->empty());
}

TEST(HoldersWin, ProcessImagesNameRunningProcessesAndFailForGoneOnes) {
  sys::WinRestartManager rm;
  const std::uint32_t own[] = {::GetCurrentProcessId()};
  auto named = process_images(rm, own);
  ASSERT_TRUE(named) << "code " << named.error();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->front().image, own_image_name());

  // Process ids are multiples of four: this one never names a process.
  const std::uint32_t gone[] = {::GetCurrentProcessId(), 0xFFFFFFF1u};
  auto failed = process_images(rm, gone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST(HoldersWin, ASessionDroppedWithoutEndIsEnded) {
  sys::WinRestartManager rm;
  for (int i = 0; i < 80; ++i) {
    auto session = rm.start_session();
    ASSERT_TRUE(session) << i;
  }
  auto ended = rm.start_session();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(rm.end_session(std::move(*ended)));
}

}  // namespace
}  // namespace txn::fs
