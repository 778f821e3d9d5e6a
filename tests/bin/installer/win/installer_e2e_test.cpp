// The installer under Wine with the Wine test profile (the Wine user stands in as a trusted
// owner, so records are written) and the crash points of the windows-e2e build.
#include <gtest/gtest.h>

#include "common/win/handles.h"
#include "tests/bin/installer/win/installer_run.h"

namespace {

using installer_test::Layout;

TEST(InstallerE2eTest, EveryRefusalLeavesItsRecord) {
  Layout layout(L"inste2e", true);
  ASSERT_TRUE(layout.copied);
  const std::wstring arguments = L"--recover --root \"" + layout.root + L"\"";

  EXPECT_EQ(layout.run(L"--recover --root"), 11u);
  EXPECT_NE(layout.read(layout.diagnostics_dir + L"\\engine-none-apply.json")
                .find("\"outcome\":\"refused\",\"exit_code\":11,\"primary\":{\"phase\":\"scan\","
                      "\"reason\":\"invalid_arguments\",\"win32\":null,\"rel\":null}"),
            std::string::npos);
  {
    common::win::UniqueHandle held(::CreateMutexW(nullptr, TRUE, installer_test::kMutexName));
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(layout.run(arguments), 12u);
    ::ReleaseMutex(held.get());
  }
  EXPECT_NE(layout.read(layout.diagnostics_dir + L"\\engine-none-recover.json")
                .find("\"outcome\":\"busy\",\"exit_code\":12,\"primary\":{\"phase\":\"scan\","
                      "\"reason\":\"mutex_failed\""),
            std::string::npos);

  // A refusal once the run has its stage (an apply with no payload to plan from): refused with
  // the stage's txid, and the pointer file.
  EXPECT_EQ(layout.run(L"--apply --root \"" + layout.root + L"\""), 11u);
  const std::wstring record =
      layout.diagnostics_dir + L"\\engine-" + installer_test::kTxid + L"-apply.json";
  EXPECT_NE(layout.read(record).find("\"txid\":\"0123456789abcdef0123456789abcdef\",\"outcome\":"
                                     "\"refused\",\"exit_code\":11"),
            std::string::npos)
      << layout.read(record);
  const std::string pointer = layout.read(layout.stage + L"\\diag.txt");
  EXPECT_EQ(pointer, std::string(record.begin(), record.end()) + "\n");
}

TEST(InstallerE2eTest, ACrashPointEndsTheRunAndTheNextRunTakesTheAbandonedMutex) {
  Layout layout(L"crash", true);
  ASSERT_TRUE(layout.copied);
  const std::wstring crash_file = layout.stage + L"\\crash-point.txt";
  ASSERT_TRUE(test_support::write_file(crash_file, "mutex_acquired\n"));
  const std::wstring arguments = L"--apply --root \"" + layout.root + L"\"";
  // Held open here, the mutex outlives the run that dies owning it, and is then abandoned.
  common::win::UniqueHandle kept(::CreateMutexW(nullptr, FALSE, installer_test::kMutexName));
  ASSERT_TRUE(kept.valid());
  EXPECT_EQ(layout.run(arguments), 99u);
  EXPECT_EQ(layout.read(layout.stage + L"\\diag.txt"), "");
  ASSERT_TRUE(::DeleteFileW(crash_file.c_str()));
  EXPECT_EQ(layout.run(arguments), 11u);
  EXPECT_NE(layout.read(layout.stage + L"\\diag.txt"), "");
}

}  // namespace
