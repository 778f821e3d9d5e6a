// The engine's path comparisons: prefixes of the system's path forms taken off, "." and ".."
// resolved, ASCII letters folded, and the root matched against the installed service and the
// registered install location.

#include "txn/engine/path_compare.h"

#include <gtest/gtest.h>

#include "txn/engine/install_location.h"

namespace txn::engine {
namespace {

// Each case is traced through normalize_path. A trailing separator goes, but a bare drive root
// keeps its own. A ".." above an absolute root is dropped, as in "C:\\..\\x" → "C:\\x". A relative
// path keeps the ".." it cannot resolve: "..\\a\\..\\..\\b" cancels "a" against the first
// following "..", which leaves two. A lone surrogate 0xD800 becomes U+FFFD, while a valid pair
// passes through unchanged.
TEST(NormalizePath, ResolvesComponentsAndKeepsPrefixes) {
  struct Case {
    std::u16string path;
    std::u16string normalized;
  };
  const Case cases[] = {
      {u"C:\\Apps\\Z\\", u"C:\\Apps\\Z"},
      {u"C:/Apps//Z/./x", u"C:\\Apps\\Z\\x"},
      {u"C:\\Apps\\Z\\..\\Y", u"C:\\Apps\\Y"},
      {u"C:\\..\\x", u"C:\\x"},
      {u"C:\\", u"C:\\"},
      {u"C:x\\..\\y", u"C:y"},
      {u"..\\a\\..\\..\\b", u"..\\..\\b"},
      {u"\\\\server\\share\\dir\\..\\f", u"\\\\server\\share\\f"},
      {u"\\\\?\\C:\\a\\.\\b", u"\\\\?\\C:\\a\\b"},
      {u"\\\\?\\C:\\a/b", u"\\\\?\\C:\\a\\b"},  // "/" is a name's unit there, turned at the end
      {u"\\\\.\\pipe\\x", u"\\\\.\\pipe\\x"},
      {u"C:\\a" + std::u16string(1, char16_t(0xD800)) + u"b", u"C:\\a\uFFFDb"},
      {u"C:\\\U0001F600", u"C:\\\U0001F600"},
      {u"", u""},
  };
  // Every case runs even after one fails; EXPECT_EQ reports the input and the result of each
  // failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path(c.path), c.normalized);
  }
}

TEST(PathIsUnder, ComparesLexicallyWithAsciiCaseFolded) {
  struct Case {
    std::u16string candidate;
    std::u16string folder;
    bool under;
  };
  // The rename marks "*1", "!" and "*12!!" come off only the candidate before the comparison.
  const Case cases[] = {
      {u"\\??\\C:\\Apps\\Z\\x.exe", u"C:\\Apps\\Z\\", true},
      {u"C:\\Apps\\Zed", u"C:\\Apps\\Z", false},
      {u"c:\\apps\\z\\x", u"C:\\Apps\\Z", true},  // one folder on Windows, whatever its case
      {u"C:\\APPS\\Z", u"c:\\apps\\z", true},
      {u"C:\\Apps\\\u00C4\\x", u"C:\\Apps\\\u00E4", false},  // only A-Z fold
      {u"C:\\Apps\\Z", u"C:\\Apps\\Z", true},
      {u"C:\\Apps", u"C:\\Apps\\Z", false},
      {u"C:\\Apps\\Z\\..\\Y\\x", u"C:\\Apps\\Z", false},
      {u"C:\\Apps\\Y\\..\\Z\\x", u"C:\\Apps\\Z", true},
      {u"C:/Apps/Z/x", u"C:\\Apps\\Z", true},
      {u"*1\\??\\C:\\Apps\\Z\\x", u"C:\\Apps\\Z", true},
      {u"!\\??\\C:\\Apps\\Z\\x", u"C:\\Apps\\Z", true},
      {u"*12!!\\\\?\\C:\\Apps\\Z", u"C:\\Apps\\Z", true},
      {u"\\??\\UNC\\srv\\share\\Z\\x", u"\\\\srv\\share\\Z", true},
      {u"\\??\\unc\\SRV\\share\\z", u"\\\\srv\\share\\Z", true},
      {u"C:\\x", u"C:\\", true},
      {u"D:\\x", u"C:\\", false},
      {u"C:\\x", u"", false},
      {u"", u"C:\\x", false},
      // A root kept in the verbatim form holds what the system reports in the plain one.
      {u"C:\\Apps\\Z", u"\\??\\C:\\Apps\\Z", true},
      {u"C:\\Apps\\Z\\x.exe", u"\\\\?\\C:\\Apps\\Z", true},
      {u"\\??\\C:\\Apps\\Z\\x", u"\\\\?\\C:\\Apps\\Z\\", true},
      {u"\\\\srv\\share\\Z\\x", u"\\\\?\\UNC\\srv\\share\\Z", true},
      {u"C:\\Apps\\Zed", u"\\\\?\\C:\\Apps\\Z", false},
      {u"D:\\Apps\\Z\\x", u"\\\\?\\C:\\Apps\\Z", false},
      // Only the prefixes are taken off a folder, not a pending rename's marks.
      {u"C:\\Apps\\Z\\x", u"!\\??\\C:\\Apps\\Z", false},
  };
  for (const Case& c : cases) {
    // std::string(begin, end) narrows each UTF-16 unit to one char, enough to read the ASCII cases
    // in a failure message.
    EXPECT_EQ(path_is_under(c.candidate, c.folder), c.under)
        << std::string(c.candidate.begin(), c.candidate.end()) << " under "
        << std::string(c.folder.begin(), c.folder.end());
  }
}

// Because each path must be under the other, a folder and its child never count as the same path.
// Case, a trailing separator, "." and ".." are ignored.
TEST(SamePath, HoldsOnlyWhenEachIsUnderTheOther) {
  EXPECT_TRUE(same_path(u"C:\\Apps\\Z", u"c:\\apps\\z\\"));
  EXPECT_TRUE(same_path(u"C:\\Apps\\Y\\..\\Z", u"C:\\Apps\\.\\Z"));
  // Both sides lose the verbatim form alike, whichever of them carries it.
  EXPECT_TRUE(same_path(u"\\\\?\\C:\\Apps\\Z", u"C:\\Apps\\Z"));
  EXPECT_TRUE(same_path(u"C:\\Apps\\Z", u"\\\\?\\C:\\Apps\\Z\\"));
  EXPECT_FALSE(same_path(u"\\\\?\\C:\\Apps\\Z", u"C:\\Apps\\Y"));
  EXPECT_FALSE(same_path(u"C:\\Apps\\Z\\x", u"C:\\Apps\\Z"));
  EXPECT_FALSE(same_path(u"C:\\Apps", u"C:\\Apps\\Z"));
}

// The first pair has an empty target and a source on D:, so only its source can match. The second
// pair's target still carries the "!" mark and lower case, yet it is found under "C:\\Apps\\Z". An
// empty list gives false.
TEST(AnyRenameUnder, LooksAtSourcesAndTargets) {
  const std::vector<registry::PendingRename> pairs = {
      {u"\\??\\D:\\other", u""},
      {u"\\??\\D:\\tmp\\x", u"!\\??\\c:\\APPS\\z\\x"},
  };
  EXPECT_TRUE(any_rename_under(pairs, u"C:\\Apps\\Z"));
  EXPECT_TRUE(any_rename_under(pairs, u"D:\\tmp"));
  EXPECT_FALSE(any_rename_under(pairs, u"C:\\Apps\\Y"));
  EXPECT_FALSE(any_rename_under({}, u"C:\\Apps\\Z"));
}

// With no service and no location, any root matches. A binary must be absolute, valid UTF-8 and
// either bare or wrapped in exactly one pair of quotes with nothing after, and it must lie inside
// the root. When both a binary and a location are given, both must agree.
TEST(MatchesInstallLocation, ChecksTheServiceBinaryAndTheRegisteredLocation) {
  using Text = std::optional<std::string>;
  using Location = std::optional<std::u16string>;
  struct Case {
    const char* what;
    Text binary;  // none: no service installed
    Location location;
    bool matches;
  };
  const Case cases[] = {
      {"nothing installed", {}, {}, true},
      {"quoted binary", "\"C:\\Apps\\Z\\resources\\zelvor-service.exe\"", {}, true},
      {"bare binary in other case", "c:\\apps\\z\\RESOURCES\\zelvor-service.exe", {}, true},
      {"binary of another root", "\"C:\\Apps\\Y\\resources\\zelvor-service.exe\"", {}, false},
      {"quote inside", "\"C:\\Apps\\Z\\resources\\zelvor-service.exe\" \"x\"", {}, false},
      {"only an opening quote", "\"C:\\Apps\\Z\\resources\\zelvor-service.exe", {}, false},
      {"a lone quote", "\"", {}, false},
      {"empty binary", "", {}, false},
      {"relative binary", "resources\\zelvor-service.exe", {}, false},
      {"drive-relative binary", "C:Apps\\Z\\resources\\zelvor-service.exe", {}, false},
      {"binary that is not UTF-8", "C:\\Apps\\Z\\\xFF", {}, false},
      {"location as written", {}, u"\"C:\\Apps\\Z\"", true},
      {"location with trailing separator", {}, u"\"C:\\Apps\\Z\\\"", true},
      {"location without quotes", {}, u"C:\\Apps\\Z", true},
      {"location elsewhere", {}, u"\"C:\\Apps\\Y\"", false},
      {"a lone quote as location", {}, u"\"", false},
      {"both agree", "\"C:\\Apps\\Z\\resources\\zelvor-service.exe\"", u"\"C:\\Apps\\Z\"", true},
      {"binary agrees, location not", "C:\\Apps\\Z\\resources\\zelvor-service.exe",
       u"\"C:\\Other\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The configuration is built for "C:\\Other" and only binary_path is overwritten. That is why
    // "quoted binary" matching shows the outcome rests on binary_path alone.
    std::optional<model::ScmConfig> installed;
    if (c.binary) {
      installed = model::desired_scm_config("C:\\Other");
      installed->binary_path = *c.binary;
    }
    EXPECT_EQ(matches_install_location(u"C:\\Apps\\Z", installed, c.location), c.matches);
  }
  // The desired configuration of a root matches that root, however it ends.
  const auto desired = model::desired_scm_config("C:\\Apps\\Z\\");
  EXPECT_TRUE(matches_install_location(u"C:\\Apps\\Z", desired, {}));
  EXPECT_TRUE(matches_install_location(u"C:\\Apps\\Z\\", desired, {}));
}

}  // namespace
}  // namespace txn::engine
