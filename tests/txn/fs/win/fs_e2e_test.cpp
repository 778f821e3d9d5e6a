// The file primitives under Wine with the Wine test profile: the classic rename and delete
// classes stand in for the POSIX ones, so what needs a delete or rename by handle runs for real,
// and a final path keeps the trailing dots and spaces of the last name that Wine's drops.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/checked.h"
#include "tests/common/win/host_files.h"
#include "tests/txn/fs/fs_test_support.h"
#include "tests/txn/fs/win/scratch_folder.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/durable_write.h"
#include "txn/fs/errors.h"
#include "txn/fs/hard_link.h"
#include "txn/fs/identity.h"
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
  EXPECT_TRUE(test_support::value_of(volume_is_supported(files, scratch.u16())));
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

// Wine's own final path drops a last name's trailing dots and spaces; the profile's answer keeps
// them, and never takes one entry for another whose name differs only by them.
TEST_F(FsE2eTest, TheFinalPathEndsInTheNameTheEntryHas) {
  struct Case {
    std::vector<const char16_t*> files;
    std::vector<const char16_t*> folders;
    const char16_t* target;
  };
  const Case cases[] = {
      {{u"plain.txt"}, {}, u"plain.txt"},
      {{u"a."}, {}, u"a."},
      {{u"b "}, {}, u"b "},
      {{u"c. ."}, {}, u"c. ."},
      {{u"nul"}, {}, u"nul"},
      {{u"a", u"a."}, {}, u"a"},
      {{u"a", u"a."}, {}, u"a."},
      {{}, {u"d."}, u"d."},
      {{u"e."}, {u"e"}, u"e."},
      {{u"e."}, {u"e"}, u"e"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::u16string folder = u"\\\\?\\" + (scratch / std::to_wstring(++n).c_str());
    ASSERT_TRUE(::CreateDirectoryW(wide(folder).c_str(), nullptr));
    for (const char16_t* name : c.folders) {
      ASSERT_TRUE(::CreateDirectoryW(wide(folder + u"\\" + name).c_str(), nullptr));
    }
    for (const char16_t* name : c.files) {
      ASSERT_TRUE(test_support::write_file(wide(folder + u"\\" + name), "x"));
    }
    const std::u16string target = folder + u"\\" + c.target;
    auto handle = files.create_file(target, sys::kFileReadAttributes, sys::kShareAll,
                                    sys::kOpenExisting, sys::kNoFollow);
    ASSERT_TRUE(handle) << n;
    auto final_path = files.final_path(*handle);
    ASSERT_TRUE(final_path) << n;
    EXPECT_TRUE(final_path->ends_with(u"\\" + std::u16string(c.target))) << n;
    EXPECT_TRUE(final_path_matches(*final_path, target)) << n;
  }
}

// The name an entry was opened by stops standing for it once the entry is renamed to one that
// Wine's final path shortens, through the handle, through another handle or by its path.
TEST_F(FsE2eTest, TheFinalPathFollowsARenameOfAnOpenEntry) {
  const std::u16string folder = u"\\\\?\\" + scratch.u16();
  ASSERT_TRUE(test_support::write_file(wide(folder + u"\\x"), "x"));
  ASSERT_TRUE(test_support::write_file(wide(folder + u"\\m"), "m"));
  const auto open = [&](const std::u16string& path) {
    return files.create_file(path, sys::kDelete | sys::kFileReadAttributes, sys::kShareAll,
                             sys::kOpenExisting, sys::kNoFollow);
  };
  const auto ends_with = [](const common::IoResult<sys::Path>& path, std::u16string_view name) {
    return path && path->ends_with(name);
  };

  auto renamed = open(folder + u"\\x");
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(rename_by_handle(files, *renamed, folder + u"\\x.", false));
  EXPECT_TRUE(ends_with(files.final_path(*renamed), u"\\x."));
  ASSERT_TRUE(rename_by_handle(files, *renamed, folder + u"\\y", false));
  EXPECT_TRUE(ends_with(files.final_path(*renamed), u"\\y"));

  auto moved = open(folder + u"\\m");
  ASSERT_TRUE(moved);
  ASSERT_TRUE(files.move_file(folder + u"\\m", folder + u"\\m ", 0));
  EXPECT_TRUE(ends_with(files.final_path(*moved), u"\\m "));

  // Wine's final path of a second handle to the entry keeps the old name after a rename through
  // the first; the name that handle was opened by no longer stands for it either.
  ASSERT_TRUE(test_support::write_file(wide(folder + u"\\t"), "t"));
  auto first = open(folder + u"\\t");
  auto second = open(folder + u"\\t");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(rename_by_handle(files, *first, folder + u"\\t.", false));
  EXPECT_TRUE(ends_with(files.final_path(*second), u"\\t."));
  EXPECT_TRUE(ends_with(files.final_path(*first), u"\\t."));
}

}  // namespace
}  // namespace txn::fs
