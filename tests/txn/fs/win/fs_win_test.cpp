// The file primitives over the real Win32 layer, in the release build under Wine: hard links,
// file ids, final paths and durable writes are real there; the POSIX information classes, the
// volume flags and the volume flush are what Wine refuses, and the release build must refuse
// with them.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

#include "common/win/handles.h"
#include "tests/common/checked.h"
#include "tests/common/win/host_files.h"
#include "tests/txn/fs/fs_test_support.h"
#include "tests/txn/fs/win/scratch_folder.h"
#include "txn/engine/create_dir_with_acl.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/durable_write.h"
#include "txn/fs/errors.h"
#include "txn/fs/file_id.h"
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
using test::text_of;
using test_support::error_of;
using test_support::value_of;
using txn::test::ScratchFolder;
using txn::test::wide;

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

DWORD link_count(const std::u16string& path) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FILE_STANDARD_INFO info{};
  ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info);
  ::CloseHandle(h);
  return info.NumberOfLinks;
}

class FsWinTest : public ::testing::Test {
 protected:
  sys::WinSystem win;
  sys::System system = win.system();
  sys::FileSystem& files = system.files;
  ScratchFolder scratch{L"fs"};
};

TEST_F(FsWinTest, EntriesAreSeenWithTheirKindsAndIds) {
  ASSERT_TRUE(test_support::write_file(wide(scratch / L"f"), "x"));
  ::CreateDirectoryW(wide(scratch / L"d").c_str(), nullptr);
  auto file = stat_no_follow(files, scratch / L"f");
  auto folder = stat_no_follow(files, scratch / L"d");
  ASSERT_TRUE(file && folder);
  EXPECT_EQ(file->kind, EntryKind::file);
  EXPECT_EQ(folder->kind, EntryKind::directory);
  EXPECT_NE(file->id, folder->id);
  EXPECT_EQ(value_of(stat_no_follow(files, scratch / L"f")), *file);
  EXPECT_EQ(value_of(stat_no_follow(files, scratch / L"absent")), EntryState::missing());
  EXPECT_EQ(value_of(stat_no_follow(files, scratch / L"absent\\below")), EntryState::missing());
  EXPECT_EQ(value_of(stat_relative(files, scratch.u16(), u"d")), *folder);
  EXPECT_EQ(value_of(stat_relative(files, scratch.u16(), u"f\\x")), EntryState::missing());

  // The id is FILE_ID_INFO's 16 bytes, its hexadecimal form in their stored order; the volume
  // serial is that record's too.
  FILE_ID_INFO raw{};
  {
    common::win::UniqueHandle opened(::CreateFileW(wide(scratch / L"f").c_str(),
                                                   FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(::GetFileInformationByHandleEx(opened.get(), FileIdInfo, &raw, sizeof raw));
  }
  std::string stored;
  for (const BYTE byte : raw.FileId.Identifier) {
    static constexpr char kDigits[] = "0123456789abcdef";
    stored += kDigits[byte >> 4];
    stored += kDigits[byte & 0xF];
  }
  EXPECT_EQ(to_hex(file->id), stored);

  // The final path is "\\?\C:\..."; the expected path may differ in ASCII case and prefix.
  auto handle = open_for_identity(files, scratch / L"f");
  ASSERT_TRUE(handle);
  std::u16string upper = scratch / L"F";
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
  EXPECT_EQ(value_of(files.file_id_info(*handle)).volume_serial, raw.VolumeSerialNumber);
  EXPECT_TRUE(verify_handle_identity(files, *handle, *file, upper));
  EXPECT_TRUE(verify_handle_identity(files, *handle, *file, u"\\\\?\\" + scratch / L"f"));
  EXPECT_TRUE(is_foreign_identity(
      error_of(verify_handle_identity(files, *handle, *file, scratch / L"f\\"))));
  EXPECT_TRUE(is_foreign_identity(
      error_of(verify_handle_identity(files, *handle, *folder, scratch / L"f"))));
}

// What each open asks for and what it shares, seen through what other handles let it do. A
// holder that shares everything but has delete or write access refuses the opens whose share
// leaves that out; a holder that shares all but delete, or all but read, refuses the opens that
// ask for delete, or for reading data (listing a folder).
TEST_F(FsWinTest, EachOpenAsksForAndSharesWhatItMust) {
  ASSERT_TRUE(test_support::write_file(wide(scratch / L"f"), "x"));
  ASSERT_TRUE(::CreateDirectoryW(wide(scratch / L"d").c_str(), nullptr));
  const std::u16string file = scratch / L"f";
  const std::u16string folder = scratch / L"d";
  TimeBudget none{};
  struct Open {
    const char* name;
    std::function<std::uint32_t()> call;
  };
  const Open opens[] = {
      {"stat_no_follow", [&] { return code_of(stat_no_follow(files, file)); }},
      {"open_no_follow for delete",
       [&] {
         return code_of(open_no_follow(files, file, sys::kDelete | sys::kFileReadAttributes));
       }},
      {"open_for_identity", [&] { return code_of(open_for_identity(files, folder)); }},
      {"open_file_for_delete", [&] { return code_of(open_file_for_delete(system, none, file)); }},
      {"open_directory_for_delete",
       [&] { return code_of(open_directory_for_delete(system, none, folder)); }},
  };
  constexpr std::uint32_t ok = 0;
  constexpr std::uint32_t refused = ERROR_SHARING_VIOLATION;
  struct Holder {
    const char* name;
    DWORD access;
    DWORD share;
    std::uint32_t expected[5];
  };
  const Holder holders[] = {
      {"delete access, shares all", DELETE, 7, {ok, ok, refused, ok, refused}},
      {"write access, shares all", FILE_WRITE_DATA, 7, {ok, ok, ok, ok, ok}},
      {"shares all but delete", FILE_READ_DATA, 3, {ok, refused, ok, refused, refused}},
      {"shares all but read", FILE_WRITE_DATA, 6, {ok, ok, refused, ok, refused}},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    common::win::UniqueHandle held_file(::CreateFileW(wide(file).c_str(), holder.access,
                                                      holder.share, nullptr, OPEN_EXISTING,
                                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    common::win::UniqueHandle held_folder(::CreateFileW(wide(folder).c_str(), holder.access,
                                                        holder.share, nullptr, OPEN_EXISTING,
                                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(held_file && held_folder);
    for (std::size_t i = 0; i < std::size(opens); ++i) {
      EXPECT_EQ(opens[i].call(), holder.expected[i]) << opens[i].name;
    }
  }
  // Gone: the opens that hand out a handle open only what exists, and make nothing.
  ASSERT_TRUE(::DeleteFileW(wide(file).c_str()) && ::RemoveDirectoryW(wide(folder).c_str()));
  for (const Open& open : std::span(opens).subspan(1)) {
    EXPECT_EQ(open.call(), ERROR_FILE_NOT_FOUND) << open.name;
  }
  EXPECT_EQ(value_of(stat_no_follow(files, file)), EntryState::missing());
  EXPECT_EQ(value_of(stat_no_follow(files, folder)), EntryState::missing());
}

TEST_F(FsWinTest, HardLinksAreCheckedAndCounted) {
  ASSERT_TRUE(test_support::write_file(wide(scratch / L"src"), "payload"));
  const FileId id = value_of(stat_no_follow(files, scratch / L"src")).id;
  ASSERT_TRUE(create_hard_link_checked(files, scratch / L"src", scratch / L"link", id));
  EXPECT_EQ(link_count(scratch / L"src"), 2u);
  EXPECT_EQ(value_of(stat_no_follow(files, scratch / L"link")).id, id);
  EXPECT_EQ(test_support::read_file(wide(scratch / L"link")), "payload");
  EXPECT_EQ(code_of(create_hard_link_checked(files, scratch / L"src", scratch / L"link", id)),
            sys::kErrorAlreadyExists);

  // Another expected id: the new link is found foreign and deleted by handle, which the release
  // build under Wine cannot do (the POSIX delete class is refused); the link then stays.
  auto foreign =
      create_hard_link_checked(files, scratch / L"src", scratch / L"other", FileId{1, 1});
  if (running_under_wine()) {
    EXPECT_EQ(code_of(foreign), sys::kErrorInvalidParameter);
    EXPECT_EQ(link_count(scratch / L"src"), 3u);
  } else {
    EXPECT_TRUE(is_foreign_identity(error_of(foreign)));
    EXPECT_EQ(link_count(scratch / L"src"), 2u);
  }
}

TEST_F(FsWinTest, DurableWritesReplaceTheTarget) {
  const std::u16string target = scratch / L"txn.json";
  ASSERT_TRUE(write_file_durably(files, target, as_bytes("first")));
  EXPECT_EQ(test_support::read_file(wide(target)), "first");
  ASSERT_TRUE(write_file_durably(files, target, as_bytes("second, longer")));
  EXPECT_EQ(test_support::read_file(wide(target)), "second, longer");
  EXPECT_EQ(::GetFileAttributesW(wide(target + u".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
  {
    // The size is the end of file, not what the volume allocated for it.
    auto written = open_no_follow(files, target, sys::kFileReadAttributes);
    ASSERT_TRUE(written);
    EXPECT_EQ(value_of(files.file_size(*written)), 14u);
  }
  // A folder in place of the temporary is never removed.
  ::CreateDirectoryW(wide(target + u".tmp").c_str(), nullptr);
  EXPECT_EQ(code_of(write_file_durably(files, target, as_bytes("third"))), sys::kErrorFileExists);
  EXPECT_EQ(test_support::read_file(wide(target)), "second, longer");
}

TEST_F(FsWinTest, TheReleaseBuildMakesThePosixCallsWineRefuses) {
  if (!running_under_wine()) GTEST_SKIP() << "Windows supports these calls";
  ASSERT_TRUE(test_support::write_file(wide(scratch / L"f"), "x"));
  TimeBudget budget{};
  auto handle = open_file_for_delete(system, budget, scratch / L"f");
  ASSERT_TRUE(handle);
  EXPECT_EQ(code_of(delete_by_handle(files, *handle)), sys::kErrorInvalidParameter);
  EXPECT_EQ(code_of(rename_by_handle(files, *handle, scratch / L"g", false)),
            sys::kErrorInvalidParameter);
  EXPECT_EQ(value_of(volume_path_name(files, scratch / L"f")), u"C:\\");
  EXPECT_FALSE(value_of(volume_is_supported(files, scratch / L"f")));
  // Wine opens the volume device "\\.\C:" but cannot flush it.
  EXPECT_EQ(code_of(flush_volume(files, scratch / L"f")), ERROR_INVALID_FUNCTION);
}

TEST_F(FsWinTest, FoldersWithTheInstallerAcl) {
  ASSERT_TRUE(engine::create_dir_with_acl(files, scratch / L"new"));
  EXPECT_EQ(value_of(stat_no_follow(files, scratch / L"new")).kind, EntryKind::directory);
  EXPECT_EQ(code_of(engine::create_dir_with_acl(files, scratch / L"new")),
            sys::kErrorAlreadyExists);
}

}  // namespace
}  // namespace txn::fs
