// The file primitives under Wine with the Wine test profile: the classic rename and delete
// classes stand in for the POSIX ones, so what needs a delete or rename by handle runs for real.
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/common/win/host_files.h"
#include "tests/txn/fs/fs_test_support.h"
#include "tests/txn/fs/win/scratch_folder.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/durable_write.h"
#include "txn/fs/errors.h"
#include "txn/fs/hard_link.h"
#include "txn/fs/rename_by_handle.h"
#include "txn/fs/stat.h"
#include "txn/fs/volume.h"
#include "txn/sys/win/win_system.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {
namespace {

using test::code_of;
using txn::test::ScratchFolder;
using txn::test::wide;

bool exists(const std::u16string& path) {
  return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

class FsE2eTest : public ::testing::Test {
 protected:
  sys::WinSystem win;
  sys::System system = win.system();
  sys::FileSystem& files = system.files;
  ScratchFolder scratch{L"fse2e"};
};

TEST_F(FsE2eTest, APlantedTemporaryIsRemovedNotTruncated) {
  const std::u16string target = scratch / L"record.json";
  // A file left by an earlier run, and another name of it that must keep its content.
  ASSERT_TRUE(test_support::write_file(wide(target + u".tmp"), "left over"));
  ASSERT_TRUE(::CreateHardLinkW(wide(scratch / L"witness").c_str(), wide(target + u".tmp").c_str(),
                                nullptr));
  ASSERT_TRUE(write_file_durably(files, target, as_bytes("fresh")));
  EXPECT_EQ(test_support::read_file(wide(target)), "fresh");
  EXPECT_EQ(test_support::read_file(wide(scratch / L"witness")), "left over");
  EXPECT_FALSE(exists(target + u".tmp"));
}

TEST_F(FsE2eTest, ForeignHardLinkIsDeleted) {
  ASSERT_TRUE(test_support::write_file(wide(scratch / L"src"), "payload"));
  auto foreign = create_hard_link_checked(files, scratch / L"src", scratch / L"link", FileId{1, 1});
  EXPECT_TRUE(!foreign && is_foreign_identity(foreign.error()));
  EXPECT_FALSE(exists(scratch / L"link"));
  EXPECT_TRUE(exists(scratch / L"src"));
}

TEST_F(FsE2eTest, DeleteAndRenameByHandle) {
  ASSERT_TRUE(test_support::write_file(wide(scratch / L"a"), "a"));
  ASSERT_TRUE(test_support::write_file(wide(scratch / L"b"), "b"));
  TimeBudget budget = std::chrono::seconds(1);
  {
    auto handle = open_file_for_delete(system, budget, scratch / L"a");
    ASSERT_TRUE(handle);
    EXPECT_EQ(code_of(rename_by_handle(files, *handle, scratch / L"b", false)),
              sys::kErrorAlreadyExists);
    ASSERT_TRUE(rename_by_handle(files, *handle, scratch / L"b", true));
  }
  EXPECT_EQ(test_support::read_file(wide(scratch / L"b")), "a");
  {
    auto handle = open_file_for_delete(system, budget, scratch / L"b");
    ASSERT_TRUE(handle);
    ASSERT_TRUE(delete_by_handle_with_budget(system, budget, *handle));
  }
  EXPECT_FALSE(exists(scratch / L"b"));
  EXPECT_TRUE(*volume_is_supported(files, scratch.u16()));
  EXPECT_TRUE(flush_volume(files, scratch.u16()));
}

TEST_F(FsE2eTest, AHeldFileIsRetriedUntilTheBudgetIsSpent) {
  ASSERT_TRUE(test_support::write_file(wide(scratch / L"held"), "x"));
  HANDLE held = ::CreateFileW(wide(scratch / L"held").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  TimeBudget budget = std::chrono::milliseconds(250);
  auto handle = open_file_for_delete(system, budget, scratch / L"held");
  EXPECT_EQ(code_of(handle), sys::kErrorSharingViolation);
  EXPECT_EQ(budget, TimeBudget::zero());
  ::CloseHandle(held);
}

}  // namespace
}  // namespace txn::fs
