#include "managed_v3/json/document.h"

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace managed_v3::json {
namespace {

using namespace std::string_literals;

struct TextCase {
  std::string name;
  std::string text;
  bool accepted;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.text;
}

class DocumentTexts : public testing::TestWithParam<TextCase> {};

TEST_P(DocumentTexts, AcceptsExactlyStrictJson) {
  EXPECT_EQ(Document::parse(GetParam().text).has_value(), GetParam().accepted) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Rfc8259, DocumentTexts,
    testing::Values(
        TextCase{"EmptyObject", "{}", true},
        TextCase{"AllFourWhiteSpaces", " \t\r\n{} \t\r\n", true},
        TextCase{"TopLevelScalar", "1", true}, TextCase{"Empty", "", false},
        TextCase{"OnlyWhiteSpace", "  \n", false}, TextCase{"TrailingGarbage", "{} x", false},
        TextCase{"SecondValue", "{}{}", false}, TextCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
        TextCase{"NulAfterValue", "{}\0junk"s, false}, TextCase{"NulAlone", "\0"s, false},
        TextCase{"EscapedNulInString", R"(["\u0000"])", true},
        TextCase{"FormFeedIsNotWhiteSpace", "\f{}", false},
        TextCase{"NoBreakSpaceIsNotWhiteSpace", "\xC2\xA0{}", false},
        TextCase{"TrailingComma", "[1,]", false},
        TextCase{"TrailingCommaInObject", R"({"a":1,})", false},
        TextCase{"SingleQuotes", "{'a':1}", false}, TextCase{"Comment", "/*c*/{}", false},
        TextCase{"LineComment", "{}//c", false}, TextCase{"LeadingZero", "[01]", false},
        TextCase{"PlusSign", "[+1]", false}, TextCase{"BareFraction", "[.5]", false},
        TextCase{"NaN", "[NaN]", false}, TextCase{"RawControlByteInString", "[\"\x01\"]", false},
        TextCase{"RawDelInString", "[\"\x7F\"]", true},
        TextCase{"LoneHighSurrogate", R"(["\ud800"])", false},
        TextCase{"LoneLowSurrogate", R"(["\udc00"])", false},
        TextCase{"HighSurrogateThenLetter", R"(["\ud800a"])", false},
        TextCase{"SurrogatePair", R"(["\ud83d\ude00"])", true},
        TextCase{"InvalidUtf8Byte", "[\"\xFF\"]", false},
        TextCase{"OverlongUtf8", "[\"\xC0\xAF\"]", false},
        TextCase{"EncodedSurrogateUtf8", "[\"\xED\xA0\x80\"]", false},
        TextCase{"TruncatedUtf8", "[\"\xE2\x82\"]", false},
        TextCase{"ValidUtf8", "[\"\xE2\x82\xAC\"]", true},
        TextCase{"UnknownEscape", R"(["\x41"])", false}, TextCase{"UnclosedArray", "[1", false},
        TextCase{"MismatchedBrackets", "[1}", false}),
    [](const auto& info) { return info.param.name; });

TEST(Document, ClassifiesNumbers) {
  const auto document =
      Document::parse("[0,18446744073709551615,18446744073709551616,-0,-1,1.0,1e3]");
  ASSERT_TRUE(document);
  const auto tokens = document->tokens();
  ASSERT_EQ(tokens.size(), 9u);
  EXPECT_EQ(tokens[1].kind, TokenKind::Unsigned);
  EXPECT_EQ(tokens[1].payload, 0u);
  EXPECT_EQ(tokens[2].kind, TokenKind::Unsigned);
  EXPECT_EQ(tokens[2].payload, 18446744073709551615u);
  for (std::size_t i = 3; i < 8; ++i) EXPECT_EQ(tokens[i].kind, TokenKind::OtherNumber) << i;
}

TEST(Document, UnescapesKeysAndStringsAndLinksContainers) {
  const auto document = Document::parse(R"({"\u0061b":["x\"\\\/\u00e9",{}]})");
  ASSERT_TRUE(document);
  const auto tokens = document->tokens();
  ASSERT_EQ(tokens.size(), 8u);
  EXPECT_EQ(tokens[0].kind, TokenKind::BeginObject);
  EXPECT_EQ(tokens[0].size, 7u);
  EXPECT_EQ(tokens[1].kind, TokenKind::Key);
  EXPECT_EQ(document->text(tokens[1]), "ab");
  EXPECT_EQ(tokens[2].kind, TokenKind::BeginArray);
  EXPECT_EQ(tokens[2].size, 6u);
  EXPECT_EQ(document->text(tokens[3]), "x\"\\/\xC3\xA9");
  EXPECT_EQ(tokens[4].size, 5u);
  EXPECT_EQ(tokens[7].kind, TokenKind::EndObject);
}

}  // namespace
}  // namespace managed_v3::json
