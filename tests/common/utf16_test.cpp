/*
 * Tests the conversions between UTF-8 and UTF-16. A round trip covers characters of several
 * encoded lengths, including one that needs a surrogate pair. Malformed UTF-8 and embedded NUL are
 * refused with an error text and the invalid_input kind. The validity check looks only at
 * surrogate pairing, and the lossy conversions put a replacement sequence where input is
 * ill-formed.
 */
#include "common/utf16.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf16, ConvertsAcrossPlanesAndBack) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  auto wide = common::utf8_to_utf16(text);
  ASSERT_TRUE(wide);
  // The last character becomes the pair 0xD83D, 0xDE00, with the high unit first.
  EXPECT_EQ(*wide, (std::u16string{u'a', u'\u00e9', u'\u20ac', 0xD83D, 0xDE00}));
  auto back = common::utf16_to_utf8(*wide);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

TEST(Utf16, EmptyTextIsEmpty) {
  ASSERT_TRUE(common::utf8_to_utf16(""));
  EXPECT_TRUE(common::utf8_to_utf16("")->empty());
}

struct BadUtf8 {
  const char* name;
  std::string bytes;
  const char* text;
};

TEST(Utf16, RefusesMalformedUtf8AndEmbeddedNul) {
  const BadUtf8 cases[] = {
      {"embedded nul", std::string("ab\0c", 4), "embedded_nul"},
      {"lone continuation", "\x80", "invalid_utf8"},
      {"overlong slash", "\xC0\xAF", "invalid_utf8"},
      {"overlong three byte", "\xE0\x80\xAF", "invalid_utf8"},
      {"encoded surrogate", "\xED\xA0\x80", "invalid_utf8"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid_utf8"},
      {"truncated at end", "a\xE2\x82", "invalid_utf8"},
      {"bad continuation", "\xE2\x28\xA1", "invalid_utf8"},
      {"0xFF", "\xFF", "invalid_utf8"},
  };
  for (const auto& c : cases) {
    auto r = common::utf8_to_utf16(c.bytes);
    // The streamed name tells which case converted when it should not have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_EQ(r.error().kind, common::IoErrorKind::invalid_input) << c.name;
  }
}

TEST(Utf16, ValidityAsksForPairedSurrogatesOnly) {
  EXPECT_TRUE(common::is_valid_utf16(u""));
  // An embedded zero unit passes this check, although utf16_to_utf8 refuses it.
  EXPECT_TRUE(common::is_valid_utf16(std::u16string{u'a', 0, 0xD83D, 0xDE00}));
  EXPECT_FALSE(common::is_valid_utf16(std::u16string{0xD800}));
  EXPECT_FALSE(common::is_valid_utf16(std::u16string{0xDC00, u'a'}));
  EXPECT_FALSE(common::is_valid_utf16(std::u16string{0xD800, u'a'}));
  // A low surrogate followed by a high one is refused, so order matters and not just the presence
  // of both halves.
  EXPECT_FALSE(common::is_valid_utf16(std::u16string{0xDE00, 0xD83D}));
}

TEST(Utf16, RefusesUnpairedSurrogatesAndNul) {
  EXPECT_FALSE(common::utf16_to_utf8(std::u16string{0xD800}));
  EXPECT_FALSE(common::utf16_to_utf8(std::u16string{0xDC00, u'a'}));
  EXPECT_FALSE(common::utf16_to_utf8(std::u16string{0xD800, u'a'}));
  EXPECT_FALSE(common::utf16_to_utf8(std::u16string{u'a', 0}));
}

}  // namespace

namespace common {
namespace {

TEST(Utf16, LossyConversionsReplaceWhatIsIllFormed) {
  EXPECT_EQ(utf16_to_utf8_lossy(u"a\xD800z\U0001F600"), "a\xEF\xBF\xBDz\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // The lone 0xFF gives one replacement, but the three-byte sequence refused above as an encoded
  // surrogate gives three, one for each byte.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xED\xA0\x80"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace common
