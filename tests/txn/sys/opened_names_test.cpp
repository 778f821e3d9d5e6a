#include "txn/sys/opened_names.h"

#include <gtest/gtest.h>

#include "txn/sys/file_system.h"

namespace txn::sys {
namespace {

constexpr std::uintptr_t kHandle = 0x44;

TEST(OpenedNamesTest, AFinalPathIsConfirmedOnlyByTheExactNameItsEntryWasReachedBy) {
  struct Case {
    const char16_t* opened;
    std::uint32_t flags;
    const char16_t* final_path;
    bool confirmed;
  };
  const Case cases[] = {
      {u"C:\\x\\a", kNoFollow, u"\\\\?\\C:\\x\\a", true},
      {u"\\\\?\\C:\\x\\file.bin", kNoFollow, u"\\\\?\\C:\\x\\file.bin", true},
      {u"C:\\x\\ReadMe.TXT", kNoFollow, u"\\\\?\\C:\\x\\readme.txt", true},
      {u"\\\\?\\C:\\x\\nul", kNoFollow, u"\\\\?\\C:\\x\\nul", true},
      // Wine reports "a" for "a." and "b" for "b ": the entry has a name that was dropped.
      {u"\\\\?\\C:\\x\\a.", kNoFollow, u"\\\\?\\C:\\x\\a", false},
      {u"\\\\?\\C:\\x\\b ", kNoFollow, u"\\\\?\\C:\\x\\b", false},
      {u"C:\\x\\c. .", kNoFollow, u"\\\\?\\C:\\x\\c", false},
      {u"C:\\x\\.", kNoFollow, u"\\\\?\\C:\\x", false},
      {u"C:\\x\\..", kNoFollow, u"\\\\?\\C:", false},
      // Through a reparse point, or a name that is not the entry's own.
      {u"C:\\x\\a", kFlagBackupSemantics, u"\\\\?\\C:\\x\\a", false},
      {u"C:\\x\\link", kNoFollow, u"\\\\?\\C:\\y\\target", false},
      {u"C:\\x\\a:stream", kNoFollow, u"\\\\?\\C:\\x\\a", false},
      {u"C:\\x/a", kNoFollow, u"\\\\?\\C:\\x\\a", false},
      {u"C:\\x\\", kNoFollow, u"\\\\?\\C:\\x", false},
      {u"C:", kNoFollow, u"\\\\?\\C:\\", false},
      {u"C:\\x\\\u00e9", kNoFollow, u"\\\\?\\C:\\x\\\u00c9", false},
      {u"C:\\x\\a", kNoFollow, u"a", false},
  };
  for (const Case& c : cases) {
    OpenedNames names;
    names.opened(kHandle, c.opened, c.flags);
    EXPECT_EQ(names.confirms(kHandle, c.final_path), c.confirmed)
        << std::string(c.opened, c.opened + std::char_traits<char16_t>::length(c.opened));
  }
}

TEST(OpenedNamesTest, ARenameThroughTheHandleMovesItsNameAndAMoveByPathForgetsAll) {
  OpenedNames names;
  names.opened(kHandle, u"C:\\x\\a", kNoFollow);
  names.opened(kHandle + 1, u"C:\\x\\b", kNoFollow);

  names.renamed(kHandle, u"C:\\x\\moved");
  EXPECT_TRUE(names.confirms(kHandle, u"\\\\?\\C:\\x\\moved"));
  EXPECT_FALSE(names.confirms(kHandle, u"\\\\?\\C:\\x\\a"));
  // Renamed to "moved.": Wine reports "moved".
  names.renamed(kHandle, u"C:\\x\\moved.");
  EXPECT_FALSE(names.confirms(kHandle, u"\\\\?\\C:\\x\\moved"));

  names.renamed(kHandle, u"C:\\x\\again");
  names.opened(kHandle + 1, u"C:\\x\\b", kNoFollow);
  names.forget_all();
  EXPECT_FALSE(names.confirms(kHandle, u"\\\\?\\C:\\x\\again"));
  EXPECT_FALSE(names.confirms(kHandle + 1, u"\\\\?\\C:\\x\\b"));
}

// Wine's final path of a second handle to a renamed entry keeps the old name, and which handles
// reach the entry is not known: a rename through any handle leaves no other name standing.
TEST(OpenedNamesTest, ARenameThroughOneHandleForgetsWhatTheOthersRemember) {
  OpenedNames names;
  names.opened(kHandle, u"C:\\x\\a", kNoFollow);
  names.opened(kHandle + 1, u"C:\\x\\a", kNoFollow);
  names.opened(kHandle + 2, u"C:\\y\\other", kNoFollow);
  names.renamed(kHandle, u"C:\\x\\a.");
  EXPECT_FALSE(names.confirms(kHandle + 1, u"\\\\?\\C:\\x\\a"));
  EXPECT_FALSE(names.confirms(kHandle + 2, u"\\\\?\\C:\\y\\other"));

  names.opened(kHandle + 1, u"C:\\x\\b", kNoFollow);
  names.renamed(kHandle, u"C:\\x\\c");
  EXPECT_TRUE(names.confirms(kHandle, u"\\\\?\\C:\\x\\c"));
  EXPECT_FALSE(names.confirms(kHandle + 1, u"\\\\?\\C:\\x\\b"));
}

TEST(OpenedNamesTest, AClosedOrReusedHandleKeepsNothingOfItsPredecessor) {
  OpenedNames names;
  names.opened(kHandle, u"C:\\x\\a", kNoFollow);
  names.closed(kHandle);
  EXPECT_FALSE(names.confirms(kHandle, u"\\\\?\\C:\\x\\a"));

  names.opened(kHandle, u"C:\\x\\a", kNoFollow);
  names.opened(kHandle, u"\\\\?\\C:\\x\\a.", kNoFollow);
  EXPECT_FALSE(names.confirms(kHandle, u"\\\\?\\C:\\x\\a"));
  EXPECT_FALSE(names.confirms(kHandle + 1, u"\\\\?\\C:\\x\\a"));
}

}  // namespace
}  // namespace txn::sys
