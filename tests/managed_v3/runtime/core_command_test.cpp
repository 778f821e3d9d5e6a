// The core's command line, environment block and the check on the system's Windows folder.

#include "managed_v3/runtime/core_command.h"

#include <gtest/gtest.h>

namespace {

using namespace managed_v3::runtime;

// The cases show the rule. Text without blanks or quotes passes as is. Empty text, spaces or tabs
// are enclosed in quotes. A quote gets a backslash, and backslashes just before a quote are
// doubled. For example a\"b (a, backslash, quote, b) becomes "a\\\"b": the one backslash doubles
// to two and a third escapes the quote. A backslash not followed by a quote stays single, as in
// back\slash only.
TEST(CoreCommand, ArgumentsAreQuotedSoThatTheyReadBackUnchanged) {
  struct Case {
    std::u16string argument;
    std::u16string quoted;
  };
  const std::vector<Case> cases = {
      {u"C:\\Zelvor\\gen", u"C:\\Zelvor\\gen"},
      {u"", u"\"\""},
      {u"C:\\Program Files\\Zelvor", u"\"C:\\Program Files\\Zelvor\""},
      // Backslashes before the closing quote are doubled, so that it still closes.
      {u"C:\\with space\\", u"\"C:\\with space\\\\\""},
      {u"a\"b", u"\"a\\\"b\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"tab\there", u"\"tab\there\""},
      {u"back\\slash only", u"\"back\\slash only\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted);
}

// Each path holds a space, so every one of the three is quoted. The folder follows -d and the
// configuration file follows -f, after the quoted executable.
TEST(CoreCommand, CommandLineNamesTheFolderAndTheConfigurationInOrder) {
  EXPECT_EQ(
      core_command_line(u"C:\\Zelvor Root\\zelvor-mihomo.exe",
                        u"C:\\Zelvor Root\\.zelvor-service-v3\\generation-1-0123456789abcdef",
                        u"C:\\Zelvor Root\\.zelvor-service-v3\\generation-1-0123456789abcdef"
                        u"\\managed.yaml"),
      u"\"C:\\Zelvor Root\\zelvor-mihomo.exe\" -d "
      u"\"C:\\Zelvor Root\\.zelvor-service-v3\\generation-1-0123456789abcdef\" -f "
      u"\"C:\\Zelvor Root\\.zelvor-service-v3\\generation-1-0123456789abcdef\\managed.yaml\"");
}

// Accepted forms are a drive letter followed by a slash of either kind, or a server-and-share path
// with a further component below the share. A bare share, a drive-relative or root-relative path,
// a digit as drive, an embedded NUL and a lone surrogate are refused. A complete surrogate pair
// passes.
TEST(CoreCommand, OnlyAnAbsoluteWellFormedWindowsFolderIsUsable) {
  struct Case {
    std::u16string path;
    bool usable;
  };
  const std::vector<Case> cases = {
      {u"C:\\Windows", true},
      {u"d:/windows", true},
      {u"\\\\server\\share\\Windows", true},
      {u"", false},
      {u"Windows", false},
      {u"C:Windows", false},
      {u"\\Windows", false},
      {u"\\\\server\\share", false},
      {u"\\\\server", false},
      {u"\\\\\\share\\x", false},
      {u"1:\\Windows", false},
      {std::u16string(u"C:\\Win\0dows", 11), false},
      {u"C:\\Win\xD800", false},
      {u"C:\\Win\xDC00x", false},
      {u"C:\\Win\xD83D\xDE00", true},
  };
  for (const auto& c : cases) {
    // The trace narrows each UTF-16 unit to one char, so it reads correctly only for ASCII paths.
    EXPECT_EQ(is_usable_windows_directory(c.path), c.usable)
        << std::string(c.path.begin(), c.path.end());
  }
}

// The cases pair a buffer with the count a call reported. A folder comes back only when the count
// is nonzero and below the capacity, the text ends in a NUL at that count, and the text is a
// usable folder. A count equal to the capacity, or beyond it, is refused.
TEST(CoreCommand, TheWindowsFolderIsTakenOnlyFromAWellFormedAnswer) {
  // Spelled out: the longest path Windows has, 32767 units, and its NUL must fit.
  constexpr std::size_t kCapacity = 32768;
  const std::u16string windows = u"C:\\Windows";
  const auto buffer_with = [](std::u16string text) {
    text.resize(kCapacity, u'\0');
    return text;
  };
  // 3 units of "C:\" plus 32764 w's make 32767 units, which leaves index 32767 for the final NUL
  // of the 32768-unit buffer.
  const std::u16string longest = u"C:\\" + std::u16string(kCapacity - 4, u'w');
  struct Case {
    const char* name;
    std::u16string buffer;
    std::size_t returned;
    std::optional<std::u16string> folder;
  };
  const std::vector<Case> cases = {
      {"plain", buffer_with(windows), windows.size(), windows},
      {"nothing returned", buffer_with(windows), 0, std::nullopt},
      {"longer than the text: no NUL there", buffer_with(windows + u"x"), windows.size(),
       std::nullopt},
      {"shorter than the text", buffer_with(windows), windows.size() + 1, std::nullopt},
      {"the longest that fits", buffer_with(longest), longest.size(), longest},
      {"the size the call would need", buffer_with(windows), kCapacity, std::nullopt},
      {"beyond the buffer", buffer_with(windows), kCapacity + 10, std::nullopt},
      {"not absolute", buffer_with(u"Windows"), 7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_directory_from(c.buffer, c.returned), c.folder);
  }
}

TEST(CoreCommand, EnvironmentHoldsExactlySystemRootAndWindir) {
  const std::u16string block = core_environment_block(u"C:\\Windows");
  // The count keeps the embedded NULs: 21 units of SystemRoot plus a NUL, 17 units of WINDIR plus
  // a NUL, and the closing NUL make 41.
  EXPECT_EQ(block, std::u16string(u"SystemRoot=C:\\Windows\0WINDIR=C:\\Windows\0\0", 41));
}

}  // namespace
