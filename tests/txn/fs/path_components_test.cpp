/*
 * Table-driven checks of components_equal, parent_path, file_name, join_path and verbatim_path,
 * with the source path printed on each failure. Paths are compared by components rather than as
 * text, and only the drive letter is folded in case.
 */
#include "txn/fs/path_components.h"

#include <gtest/gtest.h>

namespace txn::fs {
namespace {

using sys::Path;

TEST(PathComponentsTest, ComponentEquality) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool equal;
  };
  // Separators, repeated or trailing, and a '.' in the middle do not count, but '..' is never
  // resolved, the verbatim prefix gives a different form, and after it '/' is an ordinary
  // character.
  const Case cases[] = {
      {u"C:\\Apps\\Z", u"C:\\Apps\\Z", true},
      {u"C:\\Apps\\Z", u"c:\\Apps\\Z", true},
      {u"C:\\Apps\\Z", u"C:/Apps//Z/", true},
      {u"C:\\Apps\\.\\Z", u"C:\\Apps\\Z", true},
      {u"C:\\Apps\\Z", u"C:\\apps\\Z", false},
      {u"C:\\Apps\\..\\Z", u"C:\\Z", false},
      {u"C:\\Apps\\Z", u"D:\\Apps\\Z", false},
      {u"C:\\Apps\\Z", u"\\\\?\\C:\\Apps\\Z", false},
      {u"\\\\?\\c:\\Apps\\Z", u"\\\\?\\C:\\Apps\\Z", true},
      {u"\\\\?\\C:\\Apps/Z", u"\\\\?\\C:\\Apps\\Z", false},
      {u"\\\\Server\\Share\\x", u"//Server/Share/x", true},
      {u"\\\\Server\\Share\\x", u"\\\\server\\Share\\x", false},
      {u"C:Apps", u"C:\\Apps", false},
      {u"", u"", true},
      {u".\\a", u"a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(components_equal(Path(c.a), Path(c.b)), c.equal)
        << std::string(c.a, c.a + std::char_traits<char16_t>::length(c.a));
  }
  // Two empty optionals are equal; an empty one never equals a present one.
  EXPECT_TRUE(optional_components_equal(std::optional<Path>(), std::optional<Path>()));
  EXPECT_FALSE(optional_components_equal(std::optional<Path>(), std::optional<Path>(u"C:\\")));
}

TEST(PathComponentsTest, ParentsAndNames) {
  struct Case {
    const char16_t* path;
    std::optional<Path> parent;
    std::optional<Path> name;
  };
  // A trailing separator is ignored, a root has neither parent nor name, a bare name has an empty
  // parent, and a final '..' gives a parent but no name.
  const Case cases[] = {
      {u"C:\\Apps\\Z", Path(u"C:\\Apps"), Path(u"Z")},
      {u"C:\\Apps\\Z\\", Path(u"C:\\Apps"), Path(u"Z")},
      {u"C:\\Apps", Path(u"C:\\"), Path(u"Apps")},
      {u"C:\\", std::nullopt, std::nullopt},
      {u"C:", std::nullopt, std::nullopt},
      {u"\\\\?\\C:\\x", Path(u"\\\\?\\C:\\"), Path(u"x")},
      {u"\\\\?\\C:\\", std::nullopt, std::nullopt},
      {u"\\\\server\\share\\x", Path(u"\\\\server\\share\\"), Path(u"x")},
      {u"\\\\server\\share", std::nullopt, std::nullopt},
      {u"name", Path(), Path(u"name")},
      {u"", std::nullopt, std::nullopt},
      {u"C:\\a\\..", Path(u"C:\\a"), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string shown(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    EXPECT_EQ(parent_path(c.path), c.parent) << shown;
    EXPECT_EQ(file_name(c.path), c.name) << shown;
  }
  // No separator is added after a root that already ends in one.
  EXPECT_EQ(join_path(u"C:\\", u"a"), u"C:\\a");
  EXPECT_EQ(join_path(u"C:\\x", u"a"), u"C:\\x\\a");
}

TEST(PathComponentsTest, VerbatimForms) {
  struct Case {
    const char16_t* path;
    const char16_t* verbatim;
  };
  // Plain drive paths and UNC paths gain the verbatim prefix, keeping trailing dots, spaces and
  // device names as written.
  const Case cases[] = {
      {u"C:\\Apps\\Z\\a.", u"\\\\?\\C:\\Apps\\Z\\a."},
      {u"c:\\nul", u"\\\\?\\c:\\nul"},
      {u"\\\\server\\share\\b ", u"\\\\?\\UNC\\server\\share\\b "},
      // Already verbatim, a device path, drive-relative or relative: as they stand.
      {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
      {u"\\\\?\\UNC\\s\\h\\x", u"\\\\?\\UNC\\s\\h\\x"},
      {u"\\\\.\\C:\\x", u"\\\\.\\C:\\x"},
      {u"C:x", u"C:x"},
      {u"x\\y", u"x\\y"},
      {u"//server/share/x", u"//server/share/x"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verbatim_path(c.path), Path(c.verbatim))
        << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
  }
}

}  // namespace
}  // namespace txn::fs
