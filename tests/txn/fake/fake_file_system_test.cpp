// The fake's own behaviour where it models something subtle of NTFS: the engine's tests rely on
// these rules being the system's.
#include "tests/txn/fake/fake_file_system.h"

#include <gtest/gtest.h>

#include "tests/common/checked.h"

#include "txn/sys/win32_error.h"

namespace txn::fake {
namespace {

using sys::Path;
using test_support::value_of;

// Collapses a result to its Windows error code, with 0 for success, so that one EXPECT_EQ can
// expect either a success or a specific failure.
template <class T>
std::uint32_t code_of(const common::IoResult<T>& result) {
  return result.ok() ? 0 : result.error().os_error;
}

// Each test starts on the default volume C: with C:\Apps\Z already built; the tests below put
// their entries in that folder.
class FakeFileSystemTest : public ::testing::Test {
 protected:
  // add_directories creates both Apps and Z; add_directory would need the parent to exist already.
  FakeFileSystemTest() { files.add_directories(u"C:\\Apps\\Z"); }

  // Opens an existing entry without following a reparse point at its end. Share defaults to all,
  // so in most tests only the held handle's share or the new access decides a conflict.
  common::IoResult<sys::FileHandle> open(const Path& path, std::uint32_t access,
                                         std::uint32_t share = sys::kShareAll) {
    return files.create_file(path, access, share, sys::kOpenExisting, sys::kNoFollow);
  }

  FakeFileSystem files;
};

// Each case holds one handle, then opens again. Sharing is checked both ways: the held share
// against the new access, and the new share against the held access.
TEST_F(FakeFileSystemTest, SharingIsCheckedBothWays) {
  files.add_file(u"C:\\Apps\\Z\\a.txt", "x");
  struct Case {
    std::uint32_t held_access;
    std::uint32_t held_share;
    std::uint32_t access;
    std::uint32_t share;
    std::uint32_t expected;
  };
  // Last row: the held handle asks for delete, and the new share (read and write) leaves delete
  // out, so the open fails with 32. The fourth row passes because the held handle shares all and
  // the new share covers its read.
  const Case cases[] = {
      // Attribute reads never conflict.
      {sys::kGenericRead, 0, sys::kFileReadAttributes, sys::kShareAll, 0},
      // The held handle does not share delete: a delete open is refused.
      {sys::kGenericRead, sys::kShareRead, sys::kDelete, sys::kShareAll, 32},
      // The new open does not share the held handle's read.
      {sys::kGenericRead, sys::kShareAll, sys::kFileReadAttributes | sys::kFileReadData,
       sys::kShareWrite, 32},
      {sys::kGenericRead, sys::kShareAll, sys::kDelete | sys::kFileReadAttributes, sys::kShareAll,
       0},
      {sys::kDelete, sys::kShareAll, sys::kGenericWrite, sys::kShareReadWrite, 32},
  };
  // held goes out of scope at the end of each pass and closes before the next case. The probe's
  // result is a temporary that closes at once, so no case sees an earlier case's handles.
  for (const Case& c : cases) {
    auto held = open(u"C:\\Apps\\Z\\a.txt", c.held_access, c.held_share);
    ASSERT_TRUE(held);
    EXPECT_EQ(code_of(open(u"C:\\Apps\\Z\\a.txt", c.access, c.share)), c.expected);
  }
  // Shows that handles returned inside results close on destruction, whether they were held or
  // only probed.
  EXPECT_EQ(files.open_handles(), 0u);
}

TEST_F(FakeFileSystemTest, PosixDeleteRemovesTheNameAtOnceClassicDeleteOnLastClose) {
  files.add_file(u"C:\\Apps\\Z\\posix");
  files.add_file(u"C:\\Apps\\Z\\classic");
  {
    // This handle shares all, delete included, so the delete open on the next line is allowed
    // while it stays open.
    auto other = open(u"C:\\Apps\\Z\\posix", sys::kFileReadData);
    auto handle = open(u"C:\\Apps\\Z\\posix", sys::kDelete);
    ASSERT_TRUE(handle);
    // With flags 0x13 the name goes at once, although `other` and `handle` are both still open.
    ASSERT_TRUE(files.set_disposition(*handle, 0x13));
    EXPECT_FALSE(files.exists(u"C:\\Apps\\Z\\posix"));
    // The name is free again while the handles stay open.
    EXPECT_TRUE(
        files.create_file(u"C:\\Apps\\Z\\posix", sys::kGenericWrite, 0, sys::kCreateNew, 0));
  }
  {
    auto other = open(u"C:\\Apps\\Z\\classic", sys::kFileReadData);
    auto handle = open(u"C:\\Apps\\Z\\classic", sys::kDelete);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(files.set_disposition(*handle, sys::kDispositionDelete));
    // Only the delete handle closes; `other` still holds the entry, so the delete stays pending
    // and the name stays.
    handle->reset();
    EXPECT_TRUE(files.exists(u"C:\\Apps\\Z\\classic"));
    // While the delete is pending, any new open of the name fails with access denied (5), even one
    // for attributes only.
    EXPECT_EQ(code_of(open(u"C:\\Apps\\Z\\classic", sys::kFileReadAttributes)),
              sys::kErrorAccessDenied);
  }
  // Leaving the block closed `other`, the last handle, and the pending delete took the name.
  EXPECT_FALSE(files.exists(u"C:\\Apps\\Z\\classic"));
}

// The folder opens here with kNoFollow, while the reparse test below shows that flags 0 refuse a
// folder.
TEST_F(FakeFileSystemTest, DeleteNeedsDeleteAccessAndAnEmptyFolder) {
  files.add_directory(u"C:\\Apps\\Z\\d");
  files.add_file(u"C:\\Apps\\Z\\d\\f");
  auto no_delete = open(u"C:\\Apps\\Z\\d", sys::kFileReadAttributes);
  ASSERT_TRUE(no_delete);
  // Without delete access the call fails with 5 before the folder's entries are looked at.
  EXPECT_EQ(code_of(files.set_disposition(*no_delete, 0x13)), sys::kErrorAccessDenied);
  auto folder = open(u"C:\\Apps\\Z\\d", sys::kDelete);
  ASSERT_TRUE(folder);
  // With delete access the folder still holds f, so the call fails with 145.
  EXPECT_EQ(code_of(files.set_disposition(*folder, 0x13)), sys::kErrorDirNotEmpty);
}

// With flags 0x42 an existing target gives 183; with 0x43 it is replaced. Further codes: a folder
// target gives 5, a target on volume D gives 17, a missing parent folder gives 3.
TEST_F(FakeFileSystemTest, RenameRules) {
  files.add_file(u"C:\\Apps\\Z\\a", "a");
  files.add_file(u"C:\\Apps\\Z\\b", "b");
  files.add_directories(u"C:\\Apps\\Z\\dir\\sub");
  files.add_file(u"C:\\Apps\\Z\\dir\\sub\\f");
  files.add_volume(u'D', 7);
  files.add_directory(u"D:\\x");
  auto a = open(u"C:\\Apps\\Z\\a", sys::kDelete);
  ASSERT_TRUE(a);
  EXPECT_EQ(code_of(files.set_rename(*a, u"C:\\Apps\\Z\\b", 0x42)), sys::kErrorAlreadyExists);
  EXPECT_EQ(code_of(files.set_rename(*a, u"C:\\Apps\\Z\\dir", 0x43)), sys::kErrorAccessDenied);
  EXPECT_EQ(code_of(files.set_rename(*a, u"D:\\x\\a", 0x43)), sys::kErrorNotSameDevice);
  EXPECT_EQ(code_of(files.set_rename(*a, u"C:\\Apps\\Z\\none\\a", 0x43)), sys::kErrorPathNotFound);
  {
    // A target open without share delete cannot be replaced.
    auto held = files.hold(u"C:\\Apps\\Z\\b", sys::kShareRead);
    // hold acts as another process and shares only read, not delete, so replacing b is refused
    // with 5 instead of closing b.
    EXPECT_EQ(code_of(files.set_rename(*a, u"C:\\Apps\\Z\\b", 0x43)), sys::kErrorAccessDenied);
  }
  // The hold has closed, so b is replaced by a's entry. The handle opened as a now reports the new
  // name as its final path.
  ASSERT_TRUE(files.set_rename(*a, u"C:\\Apps\\Z\\b", 0x43));
  EXPECT_EQ(files.contents(u"C:\\Apps\\Z\\b"), "a");
  EXPECT_EQ(value_of(files.final_path(*a)), u"\\\\?\\C:\\Apps\\Z\\b");

  // A folder with a handle open anywhere below it cannot be renamed.
  auto dir = open(u"C:\\Apps\\Z\\dir", sys::kDelete);
  ASSERT_TRUE(dir);
  {
    auto inner = open(u"C:\\Apps\\Z\\dir\\sub\\f", sys::kFileReadAttributes);
    // Only a handle on f, two levels below dir, is open, yet the rename of dir fails with 5.
    EXPECT_EQ(code_of(files.set_rename(*dir, u"C:\\Apps\\Z\\moved", 0x42)),
              sys::kErrorAccessDenied);
  }
  // A folder cannot be moved into its own subfolder; this also fails with 5.
  EXPECT_EQ(code_of(files.set_rename(*dir, u"C:\\Apps\\Z\\dir\\sub\\in", 0x42)),
            sys::kErrorAccessDenied);
  ASSERT_TRUE(files.set_rename(*dir, u"C:\\Apps\\Z\\moved", 0x42));
  // The entries below a renamed folder move with it, and their final paths use the new folder
  // name.
  auto f = open(u"C:\\Apps\\Z\\moved\\sub\\f", sys::kFileReadAttributes);
  ASSERT_TRUE(f);
  EXPECT_EQ(value_of(files.final_path(*f)), u"\\\\?\\C:\\Apps\\Z\\moved\\sub\\f");
}

TEST_F(FakeFileSystemTest, NamesFoldCaseAndKeepTheirStoredCase) {
  files.add_file(u"C:\\Apps\\Z\\MiXed.TXT");
  files.add_file(u"C:\\Apps\\Z\\\u00e9t\u00e9");
  auto handle = open(u"c:\\apps\\z\\mixed.txt", sys::kFileReadAttributes);
  ASSERT_TRUE(handle);
  EXPECT_EQ(value_of(files.final_path(*handle)), u"\\\\?\\C:\\Apps\\Z\\MiXed.TXT");
  EXPECT_TRUE(files.exists(u"C:\\APPS\\Z\\\u00c9T\u00c9"));
  // create_file with create-new on a name that differs only in case fails with kErrorFileExists.
  // The hard-link and rename checks use kErrorAlreadyExists instead.
  EXPECT_EQ(code_of(files.create_file(u"C:\\Apps\\Z\\MIXED.txt", sys::kGenericWrite, 0,
                                      sys::kCreateNew, 0)),
            sys::kErrorFileExists);
}

// Each name of a hard link reports the same id. final_path reports the name the handle was opened
// through.
TEST_F(FakeFileSystemTest, HardLinksShareTheIdAndCountTheirNames) {
  const auto id = files.add_file(u"C:\\Apps\\Z\\one", "data");
  ASSERT_TRUE(files.create_hard_link(u"C:\\Apps\\Z\\two", u"C:\\Apps\\Z\\one"));
  EXPECT_EQ(files.entry(u"C:\\Apps\\Z\\two")->id, id);
  EXPECT_EQ(files.entry(u"C:\\Apps\\Z\\one")->links, 2u);
  auto two = open(u"C:\\Apps\\Z\\two", sys::kDelete);
  ASSERT_TRUE(two);
  EXPECT_EQ(value_of(files.final_path(*two)), u"\\\\?\\C:\\Apps\\Z\\two");
  // Deleting one name lowers the link count of the remaining name from 2 to 1.
  ASSERT_TRUE(files.set_disposition(*two, 0x13));
  EXPECT_EQ(files.entry(u"C:\\Apps\\Z\\one")->links, 1u);
  // A link onto an existing name fails with 183; a link to a folder fails with 5; a volume whose
  // flags are 0 fails with 1.
  EXPECT_EQ(code_of(files.create_hard_link(u"C:\\Apps\\Z\\one", u"C:\\Apps\\Z\\one")),
            sys::kErrorAlreadyExists);
  EXPECT_EQ(code_of(files.create_hard_link(u"C:\\Apps\\Z\\l", u"C:\\Apps\\Z")),
            sys::kErrorAccessDenied);
  files.set_volume_flags(u'C', 0);
  EXPECT_EQ(code_of(files.create_hard_link(u"C:\\Apps\\Z\\l", u"C:\\Apps\\Z\\one")),
            sys::kErrorInvalidFunction);
}

// The loop link targets itself, so resolving it fails with kErrorCantResolveFilename instead of
// recursing.
TEST_F(FakeFileSystemTest, ReparsePointsAreFollowedExceptAsTheLastNameOfANoFollowOpen) {
  files.add_directories(u"C:\\Target\\in");
  files.add_file(u"C:\\Target\\file", "secret");
  const auto junction = files.add_junction(u"C:\\Apps\\Z\\j", u"C:\\Target");
  files.add_symlink(u"C:\\Apps\\Z\\dangling", u"C:\\Nowhere", false);
  files.add_symlink(u"C:\\Apps\\Z\\loop", u"C:\\Apps\\Z\\loop", false);

  auto itself = open(u"C:\\Apps\\Z\\j", sys::kFileReadAttributes);
  ASSERT_TRUE(itself);
  // A no-follow open of the junction reads the junction itself: its attributes and, on the next
  // line, its own id. The id comes back as bytes and from_bytes turns it into a FileId, to compare
  // with what add_junction returned.
  EXPECT_EQ(value_of(files.attributes(*itself)),
            sys::kAttributeReparsePoint | sys::kAttributeDirectory);
  EXPECT_EQ(fs::FileId::from_bytes(value_of(files.file_id_info(*itself)).id), junction);
  // A middle component is walked through.
  auto through = open(u"C:\\Apps\\Z\\j\\file", sys::kFileReadAttributes);
  ASSERT_TRUE(through);
  EXPECT_EQ(value_of(files.final_path(*through)), u"\\\\?\\C:\\Target\\file");
  // Without the no-follow flag the last one is too.
  auto followed = files.create_file(u"C:\\Apps\\Z\\j", sys::kFileReadAttributes, sys::kShareAll,
                                    sys::kOpenExisting, sys::kFlagBackupSemantics);
  ASSERT_TRUE(followed);
  EXPECT_EQ(value_of(files.final_path(*followed)), u"\\\\?\\C:\\Target");
  EXPECT_EQ(code_of(files.create_file(u"C:\\Apps\\Z\\dangling", sys::kFileReadAttributes,
                                      sys::kShareAll, sys::kOpenExisting, 0)),
            sys::kErrorFileNotFound);
  EXPECT_EQ(code_of(files.create_file(u"C:\\Apps\\Z\\loop", sys::kFileReadAttributes,
                                      sys::kShareAll, sys::kOpenExisting, 0)),
            sys::kErrorCantResolveFilename);
  // A folder opens only with backup semantics.
  EXPECT_EQ(code_of(files.create_file(u"C:\\Target", sys::kFileReadAttributes, sys::kShareAll,
                                      sys::kOpenExisting, 0)),
            sys::kErrorAccessDenied);
}

// With flags 0 the existing target fails with 183. Flags 9 replace it, as the line after the held
// block shows.
TEST_F(FakeFileSystemTest, MoveFileReplacesOrSchedulesForRestart) {
  files.add_file(u"C:\\Apps\\Z\\new", "new");
  files.add_file(u"C:\\Apps\\Z\\old", "old");
  EXPECT_EQ(code_of(files.move_file(u"C:\\Apps\\Z\\new", u"C:\\Apps\\Z\\old", 0)),
            sys::kErrorAlreadyExists);
  {
    // A source held without share delete makes MoveFileExW fail with 32, where set_rename in the
    // same situation gives 5.
    auto held = files.hold(u"C:\\Apps\\Z\\new", sys::kShareRead);
    EXPECT_EQ(code_of(files.move_file(u"C:\\Apps\\Z\\new", u"C:\\Apps\\Z\\old", 9)),
              sys::kErrorSharingViolation);
  }
  ASSERT_TRUE(files.move_file(u"C:\\Apps\\Z\\new", u"C:\\Apps\\Z\\old", 9));
  EXPECT_EQ(files.contents(u"C:\\Apps\\Z\\old"), "new");
  EXPECT_FALSE(files.exists(u"C:\\Apps\\Z\\new"));

  // Delayed moves are only recorded, in order, even for a folder. A missing target means delete at
  // restart. Nothing on disk changes, so old still exists.
  ASSERT_TRUE(files.move_file(u"C:\\Apps\\Z\\old", std::nullopt, sys::kMoveDelayUntilReboot));
  ASSERT_TRUE(files.move_file(u"C:\\Apps\\Z", u"C:\\Apps\\Y", sys::kMoveDelayUntilReboot));
  ASSERT_EQ(files.scheduled_moves().size(), 2u);
  EXPECT_EQ(files.scheduled_moves()[0].from, u"C:\\Apps\\Z\\old");
  EXPECT_FALSE(files.scheduled_moves()[0].to);
  EXPECT_EQ(files.scheduled_moves()[1].to, Path(u"C:\\Apps\\Y"));
  EXPECT_TRUE(files.exists(u"C:\\Apps\\Z\\old"));
}

TEST_F(FakeFileSystemTest, InjectedFailuresCountDownAndMatchByPathAndAccess) {
  files.add_file(u"C:\\Apps\\Z\\f");
  files.fail(FsOp::create_file, u"\\\\?\\c:\\apps\\z\\F", sys::kErrorSharingViolation, 2);
  EXPECT_EQ(code_of(open(u"C:\\Apps\\Z\\f", sys::kFileReadAttributes)), 32u);
  EXPECT_EQ(code_of(open(u"C:/Apps/Z/f", sys::kFileReadAttributes)), 32u);
  EXPECT_TRUE(open(u"C:\\Apps\\Z\\f", sys::kFileReadAttributes));

  // access_any limits the failure to opens that ask for delete. kAlways keeps it failing on every
  // such call.
  files.inject(
      {FsOp::create_file, u"C:\\Apps\\Z\\f", sys::kErrorLockViolation, kAlways, sys::kDelete});
  EXPECT_TRUE(open(u"C:\\Apps\\Z\\f", sys::kFileReadAttributes));
  EXPECT_EQ(code_of(open(u"C:\\Apps\\Z\\f", sys::kDelete)), 33u);
  EXPECT_EQ(code_of(open(u"C:\\Apps\\Z\\f", sys::kDelete)), 33u);

  // Handle calls match the entry's current path.
  auto handle = open(u"C:\\Apps\\Z\\f", sys::kFileReadAttributes);
  ASSERT_TRUE(handle);
  // A handle call matches the entry's current path. times 1 lets the second final_path succeed.
  files.fail(FsOp::final_path, u"C:\\Apps\\Z\\f", 1224, 1);
  EXPECT_EQ(code_of(files.final_path(*handle)), 1224u);
  EXPECT_TRUE(files.final_path(*handle));
}

TEST_F(FakeFileSystemTest, FullPathsAndVolumes) {
  files.set_current_directory(u"C:\\Apps\\Z");
  // sub\.. collapses, giving C:\Apps\Z\x.
  EXPECT_EQ(value_of(files.full_path(u"sub\\..\\x")), u"C:\\Apps\\Z\\x");
  // A rooted path takes the current drive. A forward slash becomes a backslash, and the trailing
  // separator stays.
  EXPECT_EQ(value_of(files.full_path(u"\\top/")), u"C:\\top\\");
  // c:rel resolves against the current folder because that folder is on C. The drive letter comes
  // back upper case.
  EXPECT_EQ(value_of(files.full_path(u"c:rel")), u"C:\\Apps\\Z\\rel");
  EXPECT_EQ(value_of(files.full_path(u"\\\\?\\C:\\a\\..\\b")), u"\\\\?\\C:\\a\\..\\b");
  // An empty path fails with kErrorInvalidName instead of resolving to the current folder.
  EXPECT_EQ(code_of(files.full_path(u"")), sys::kErrorInvalidName);
  EXPECT_EQ(value_of(files.volume_path_name(u"C:\\Apps\\Z")), u"C:\\");
  EXPECT_EQ(value_of(files.volume_path_name(u"\\\\server\\share\\x")), u"\\\\server\\share\\");
  EXPECT_EQ(value_of(files.volume_flags(u"C:\\")), kSupportedVolumeFlags);
  // Q: is not a volume, so its flags fail with 3.
  EXPECT_EQ(code_of(files.volume_flags(u"Q:\\")), sys::kErrorPathNotFound);
  // A lower-case drive letter counts for volume C.
  ASSERT_TRUE(files.flush_volume_device(u'c'));
  EXPECT_EQ(files.volume_flushes(u'C'), 1);
}

TEST_F(FakeFileSystemTest, TheWin32ParserReshapesLastNamesOfPathsThatAreNotVerbatim) {
  const Path dir = u"C:\\Apps\\Z";
  const Path verbatim = u"\\\\?\\C:\\Apps\\Z";
  // The odd names are created through verbatim paths so they are stored literally, next to a plain
  // a.
  files.add_file(dir + u"\\plain.txt", "plain");
  files.add_file(dir + u"\\a", "a");
  for (const Path name :
       {u"a.", u"b ", u"c. .", u"nul", u"CON.txt", u"com1", u"Lpt9.log", u"aux .txt"}) {
    files.add_file(verbatim + u"\\" + name, "odd");
  }
  files.add_directory(verbatim + u"\\nul.d");
  files.add_directory(verbatim + u"\\prn");
  // prn is only a middle name here, so this add through the parsed path reaches the folder.
  files.add_file(dir + u"\\prn\\inside.txt", "inside");

  struct Case {
    Path path;
    // The file an open reaches (its contents), or the code it fails with; 0 for the null device.
    std::optional<std::string> reaches;
    std::uint32_t code = 0;
  };
  // Trailing dots and spaces strip to a, which exists. b  strips to b, which does not exist, so it
  // fails with 2 although the entry "b " exists. Device names other than nul fail with 2, while
  // nul and NUL.txt reach the null device. Verbatim paths reach the stored odd files.
  const Case cases[] = {
      {dir + u"\\plain.txt", "plain"},
      {dir + u"\\a.", "a"},  // the name "a." itself is never reached
      {dir + u"\\a . .", "a"},
      {dir + u"\\b ", std::nullopt, sys::kErrorFileNotFound},
      {dir + u"\\c. .", std::nullopt, sys::kErrorFileNotFound},
      {dir + u"\\CON.txt", std::nullopt, sys::kErrorFileNotFound},
      {dir + u"\\com1", std::nullopt, sys::kErrorFileNotFound},
      {dir + u"\\lpt9.LOG", std::nullopt, sys::kErrorFileNotFound},
      {dir + u"\\aux .txt", std::nullopt, sys::kErrorFileNotFound},
      {dir + u"\\nul", std::nullopt, 0},
      {dir + u"\\NUL.txt", std::nullopt, 0},
      // Only the last name is a device; "nul.d" and "com10" are names like any other.
      {dir + u"\\prn\\inside.txt", "inside"},
      {verbatim + u"\\a.", "odd"},
      {verbatim + u"\\b ", "odd"},
      {verbatim + u"\\c. .", "odd"},
      {verbatim + u"\\nul", "odd"},
      {verbatim + u"\\CON.TXT", "odd"},
      {verbatim + u"\\com1", "odd"},
      {verbatim + u"\\lpt9.log", "odd"},
      {verbatim + u"\\aux .txt", "odd"},
  };
  for (const Case& c : cases) {
    // Narrows each UTF-16 unit to char for the trace label; every path here is ASCII.
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    auto handle = files.create_file(c.path, sys::kGenericRead, sys::kShareAll, sys::kOpenExisting,
                                    sys::kNoFollow);
    if (c.reaches) {
      ASSERT_TRUE(handle) << handle.error().to_string();
      auto bytes = files.read_all(*handle, 100);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.reaches);
    } else if (c.code != 0) {
      EXPECT_EQ(code_of(handle), c.code);
    } else {
      // The null device: an open that succeeds but is no entry of the folder.
      ASSERT_TRUE(handle) << handle.error().to_string();
      EXPECT_TRUE(files.file_id_info(*handle));
      // The device has no final path and fails with 1. Its delete fails with 5 because the open
      // asked only for generic read.
      EXPECT_EQ(code_of(files.final_path(*handle)), sys::kErrorInvalidFunction);
      EXPECT_EQ(code_of(files.set_disposition(*handle, sys::kDispositionDelete)),
                sys::kErrorAccessDenied);
    }
  }
  // Opened with delete access, the device's delete and rename both fail with 1.
  auto device = files.create_file(dir + u"\\nul", sys::kDelete, sys::kShareAll, sys::kOpenExisting,
                                  sys::kNoFollow);
  ASSERT_TRUE(device);
  EXPECT_EQ(code_of(files.set_disposition(*device, sys::kDispositionDelete)),
            sys::kErrorInvalidFunction);
  EXPECT_EQ(code_of(files.set_rename(*device, dir + u"\\moved", 0)), sys::kErrorInvalidFunction);
  // nul.d is a name like any other and is still there.
  EXPECT_TRUE(files.exists(verbatim + u"\\nul.d"));
  EXPECT_EQ(files.names_in(dir + u"\\prn").size(), 1u);
  // Paths that name folders keep ordinary behaviour, and the full path drops the last name's end.
  const auto stripped = files.full_path(dir + u"\\a. ");
  const auto kept = files.full_path(dir + u"\\x.\\");
  ASSERT_TRUE(stripped && kept);
  EXPECT_EQ(*stripped, dir + u"\\a");
  EXPECT_EQ(*kept, dir + u"\\x.\\");
  // The 12 names are plain.txt, a, the eight odd names, nul.d and prn. So a. did not merge with a,
  // and no failed open created an entry.
  EXPECT_EQ(files.names_in(verbatim).size(), 12u);
}

}  // namespace
}  // namespace txn::fake
