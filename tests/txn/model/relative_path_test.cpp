/*
 * Tests parse_relative_path, which returns a backslash-separated relative path unchanged when it
 * accepts it and returns nothing when it refuses it. It also tests desired_scm_config's defaults
 * and the way it builds the quoted service binary path from a root folder.
 */
#include "txn/model/relative_path.h"

#include <gtest/gtest.h>

#include "txn/model/scm_config.h"

namespace txn::model {
namespace {

// A device name is reserved only as a whole name or before a dot. COM10, NUL_, CONSOLE and bare
// LPT are ordinary names, and case is kept.
TEST(RelativePathTest, AcceptedTextsComeBackUnchanged) {
  const char* accepted[] = {
      "zelvor-client.exe",
      "resources\\zelvor-service.exe",
      "a\\b\\c.d.e",
      ".hidden",
      "dir\\.config",
      "\xc3\xa9t\xc3\xa9\\\xd0\x96",
      "COM10",
      "NUL_",
      "CONSOLE",
      "Mixed Case\\x",
      "a b",
      "LPT",
      "a\xc2\xa0",  // U+00A0, the first character after the controls
  };
  for (const char* text : accepted) {
    EXPECT_EQ(parse_relative_path(text), std::optional<std::string>(text)) << text;
  }
}

// Refused are empty or doubled separators, separators at either end, "." and ".." components,
// forward slashes, drive prefixes, a trailing dot or space on any component, reserved device names
// in any case or with any extension, C0 and C1 controls and DEL, the listed punctuation, tilde, a
// stream colon, and invalid UTF-8.
TEST(RelativePathTest, RefusedTexts) {
  const std::string refused[] = {
      "",
      "\\a",
      "a\\",
      "a\\\\b",
      ".",
      "a\\.\\b",
      "..\\a",
      "a\\..",
      "a/b",
      "C:\\a",
      "C:a",
      "a.",
      "a ",
      "dir.\\x",
      "nul",
      "Nul.txt",
      "con.tar.gz",
      "com1",
      "LPT9.log",
      "COM0",
      "aux",
      "x\\prn",
      "a\tb",
      "a\x1f",
      std::string("a\0b", 3),
      "a\x7f",
      "a\xc2\x85",  // U+0085
      "a\xc2\x9f",  // U+009F, the last control
      "a\"b",
      "a*b",
      "a:b",
      "a<b",
      "a>b",
      "a?b",
      "a|b",
      "a~b",
      "\\\\?\\C:\\a",
      "\\\\server\\share",
      "file:stream",
      "\xc3",          // cut short
      "\xed\xa0\x80",  // a surrogate
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_relative_path(text)) << text;
  }
}

// Trailing backslashes are dropped before "\resources\..." is appended, so one or two extra
// backslashes give the same path. The whole path is quoted so that spaces survive, and the root's
// case is kept.
TEST(DesiredScmConfigTest, BinaryPathIgnoresTrailingBackslashes) {
  const ScmConfig plain = desired_scm_config("C:\\Program Files\\Zelvor");
  EXPECT_EQ(plain.binary_path, "\"C:\\Program Files\\Zelvor\\resources\\zelvor-service.exe\"");
  EXPECT_EQ(desired_scm_config("C:\\Program Files\\Zelvor\\").binary_path, plain.binary_path);
  EXPECT_EQ(desired_scm_config("C:\\Program Files\\Zelvor\\\\").binary_path, plain.binary_path);
  EXPECT_EQ(desired_scm_config("c:\\apps\\z").binary_path,
            "\"c:\\apps\\z\\resources\\zelvor-service.exe\"");
  EXPECT_EQ(plain.service_type, "own_process");
  EXPECT_EQ(plain.start_type, "auto");
  EXPECT_EQ(plain.error_control, "normal");
  EXPECT_TRUE(plain.dependencies.empty());
  EXPECT_EQ(plain.account, "LocalSystem");
  EXPECT_EQ(plain.display_name, "Zelvor Service");
  EXPECT_EQ(plain.description, std::optional<std::string>("Zelvor managed runtime v3"));
}

}  // namespace
}  // namespace txn::model
