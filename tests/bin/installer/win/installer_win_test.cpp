// The release installer under Wine: the transaction mutex across processes and the exit codes
// of the refusals. Wine reports its own user as the owner of every folder, which the release
// build does not trust, so no engine record is written here (the end-to-end tests write them).
#include <gtest/gtest.h>

#include "common/win/handles.h"
#include "tests/bin/installer/win/installer_run.h"

namespace {

using installer_test::Layout;

TEST(InstallerWinTest, AMutexHeldByAnotherProcessMakesItBusy) {
  Layout layout(L"inst", true);
  ASSERT_TRUE(layout.copied);
  const std::wstring arguments = L"--apply --root \"" + layout.root + L"\"";
  {
    common::win::UniqueHandle held(::CreateMutexW(nullptr, TRUE, installer_test::kMutexName));
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(layout.run(arguments), 12u);
    ::ReleaseMutex(held.get());
  }
  // Free again: the run gets past the mutex and its location check; the apply then refuses the
  // stage folder, which Wine's user owns and the release build does not trust, and leaves neither
  // a record nor a pointer file.
  EXPECT_EQ(layout.run(arguments), 11u);
  EXPECT_EQ(layout.read(layout.stage + L"\\diag.txt"), "");
  EXPECT_EQ(layout.read(layout.diagnostics_dir + L"\\engine-none-apply.json"), "");
}

TEST(InstallerWinTest, RefusedCommandLinesAndLocations) {
  Layout layout(L"inst", false);
  ASSERT_TRUE(layout.copied);
  EXPECT_EQ(layout.run(L""), 11u);
  EXPECT_EQ(layout.run(L"--apply --root"), 11u);
  EXPECT_EQ(layout.run(L"--APPLY --root \"" + layout.root + L"\""), 11u);
  EXPECT_EQ(layout.run(L"--apply --root \"" + layout.root + L"\" --purge-session-vault"), 11u);
  // Repair runs only as the root's own copy; the others only from a stage beside the root.
  EXPECT_EQ(layout.run(L"--repair --root \"" + layout.root + L"\""), 11u);
  EXPECT_EQ(layout.run(L"--apply --root C:\\elsewhere\\Zelvor"), 11u);
  EXPECT_EQ(layout.read(layout.stage + L"\\diag.txt"), "");
}

}  // namespace
