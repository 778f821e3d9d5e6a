// Folder listings through an open handle under Wine: every name once, without "." and "..",
// across more records than one call returns, while the handle holds the folder without delete
// sharing (which makes a second open by path fail under Wine); and the same names by path.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "tests/txn/fs/win/scratch_folder.h"
#include "txn/sys/win/win_system.h"
#include "txn/sys/win32_error.h"

namespace txn::sys {
namespace {

using txn::test::ScratchFolder;
using txn::test::wide;

// The names of a listing, each once; an error item or a repeated name fails the test.
std::set<Path> names_of(const std::vector<ListItem>& items) {
  std::set<Path> names;
  for (const ListItem& item : items) {
    if (!item) {
      ADD_FAILURE() << item.error().to_string();
      continue;
    }
    EXPECT_TRUE(names.insert(*item).second);
  }
  return names;
}

TEST(ListingByHandleWin, ListsEveryNameOfTheHeldFolder) {
  WinSystem win;
  FileSystem& files = win.system().files;
  ScratchFolder scratch{L"listing"};
  std::set<Path> expected;
  // About 1,500 records of some 200 bytes: several calls' worth.
  for (int i = 0; i < 1500; ++i) {
    const std::wstring name = L"entry-with-a-longer-name-to-fill-the-records-" + std::to_wstring(i);
    HANDLE file = ::CreateFileW((scratch.path() + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ::CloseHandle(file);
    expected.insert(Path(name.begin(), name.end()));
  }
  ::CreateDirectoryW((scratch.path() + L"\\sub").c_str(), nullptr);
  expected.insert(u"sub");

  // By path, before the folder is held.
  auto by_path = files.list_directory(scratch.u16());
  ASSERT_TRUE(by_path) << by_path.error().to_string();
  EXPECT_EQ(names_of(*by_path), expected);

  auto folder =
      files.create_file(scratch.u16(), kDelete | kSynchronize | kFileReadAttributes | kFileReadData,
                        kShareReadWrite, kOpenExisting, kNoFollow);
  ASSERT_TRUE(folder) << folder.error().to_string();
  auto items = files.list_directory_handle(*folder);
  ASSERT_TRUE(items) << items.error().to_string();
  EXPECT_EQ(names_of(*items), expected);

  // Listing again starts from the beginning.
  auto again = files.list_directory_handle(*folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), expected.size());
}

TEST(ListingByHandleWin, AnEmptyFolderListsNothingAndAFileCannotBeListed) {
  WinSystem win;
  FileSystem& files = win.system().files;
  ScratchFolder scratch{L"listing"};
  auto folder = files.create_file(scratch.u16(), kFileReadAttributes | kFileReadData,
                                  kShareReadWrite, kOpenExisting, kNoFollow);
  ASSERT_TRUE(folder);
  auto empty = files.list_directory_handle(*folder);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());

  HANDLE created = ::CreateFileW(wide(scratch / L"f").c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, 0, nullptr);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  ::CloseHandle(created);
  auto file = files.create_file(scratch / L"f", kFileReadAttributes | kFileReadData,
                                kShareReadWrite, kOpenExisting, kNoFollow);
  ASSERT_TRUE(file);
  EXPECT_FALSE(files.list_directory_handle(*file));
}

}  // namespace
}  // namespace txn::sys
