// Excluded names in a retired tree: equal or below an excluded name with ASCII case folded, the
// separator compared exactly.

#include "txn/tree/relative_names.h"

#include <gtest/gtest.h>

namespace txn::tree {
namespace {

TEST(ExcludedNames, MatchWholeComponentsWithAsciiCaseFolded) {
  const std::vector<sys::Path> excluded = {u"uninstall.exe", u"data\\keep"};
  struct Case {
    std::u16string rel;
    bool excluded;
    bool contains;
  };
  const Case cases[] = {
      {u"uninstall.exe", true, false},
      {u"UNINSTALL.EXE", true, false},
      {u"uninstall.exe.d", false, false},
      {u"uninstall.exe\\x", true, false},
      {u"data", false, true},
      {u"DATA", false, true},
      {u"data\\keep", true, false},
      {u"data\\keeper", false, false},
      {u"data\\Keep\\deeper", true, false},
      {u"dat", false, false},
      {u"data/keep", false, false},  // "/" is no separator here
      {u"uninstall.exe/x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_excluded(c.rel, excluded), c.excluded) << std::string(c.rel.begin(), c.rel.end());
    EXPECT_EQ(contains_excluded(c.rel, excluded), c.contains)
        << std::string(c.rel.begin(), c.rel.end());
  }
  EXPECT_FALSE(contains_excluded(u"", excluded));
  const std::vector<sys::Path> rooted = {u"\\x"};
  EXPECT_TRUE(contains_excluded(u"", rooted));
  EXPECT_EQ(join_relative(u"a\\b", u"c"), u"a\\b\\c");
}

}  // namespace
}  // namespace txn::tree
