/*
 * Checks that Document::parse accepts exactly strict JSON text, and that the token list it builds
 * carries the right number kinds, unescaped text and container links. A table of texts covers
 * white space, trailing data, NUL bytes, escapes, UTF-8 and surrogates. A second test pins the
 * point where a number overflows a double, spelled several ways. tokens_of walks tokens from
 * position 0 through each token's next field until end(), and the last two tests inspect that
 * list.
 */
#include "managed_v3/json/document.h"

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace managed_v3::json {
namespace {

using namespace std::string_literals;

// name becomes the suffix of the generated test name through the lambda at the end of the
// instantiation, so each name must be unique and an identifier.
struct TextCase {
  std::string name;
  std::string text;
  bool accepted;
};

// Found by gtest through argument-dependent lookup, so a failing case prints its raw input text.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.text;
}

class DocumentTexts : public testing::TestWithParam<TextCase> {};

// Only whether parse yields a value is compared; the tokens are not looked at here.
TEST_P(DocumentTexts, AcceptsExactlyStrictJson) {
  EXPECT_EQ(Document::parse(GetParam().text).has_value(), GetParam().accepted) << GetParam().text;
}

// The cases written with the s suffix keep their embedded NUL bytes; a plain literal would be cut
// at the first NUL when converted to std::string.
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

// A number is refused exactly when converting it to a double gives infinity: from
// 2^1024 - 2^970 (halfway to the next power of two) on, whatever its spelling.
TEST(Document, RefusesNumbersBeyondADouble) {
  const std::string bound =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
      "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
      "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
      "559699508093042880177904174497792";
  // Replacing the final 2 with 1 makes below exactly one less than bound, so it rounds down to the
  // largest finite double instead of up to infinity.
  std::string below = bound;
  below.back() = '1';
  // "1" followed by these zeros is 10^400, which overflows; with e-100 appended it is 10^300 and
  // passes, so digits and exponent are combined before the range check.
  const std::string zeros(400, '0');
  // Several rows are the same value written differently. For example, "0.000" + bound + "e312"
  // shifts the point three places right and then 312, which gives bound again. Zero with a huge
  // exponent stays zero, and 1e-999 underflows without being refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.7976931348623158e308", true},
      {"1.7976931348623159e308", false},
      {bound, false},
      {below, true},
      {"-" + bound, false},
      {"-" + below, true},
      {bound.substr(0, 1) + "." + bound.substr(1) + "e308", false},
      {below.substr(0, 1) + "." + below.substr(1) + "e308", true},
      {"0." + bound + "e309", false},
      {"0." + below + "e309", true},
      {"0.000" + bound + "e312", false},
      {bound + "0e-1", false},
      {below + "9e-1", true},
      {"1" + zeros, false},
      {"1" + zeros + "e-100", true},
      {"1e309", false},
      {"-1e309", false},
      {"1e99999999999999999999999", false},
      {"0e999999", true},
      {"0.0000e400", true},
      {"1e-999", true},
      {"18446744073709551616", true},
  };
  for (const auto& [text, accepted] : cases) {
    // Each number is parsed as the single element of an array.
    EXPECT_EQ(Document::parse("[" + text + "]").has_value(), accepted) << text;
  }
}

// The tokens in order, with the position of each.
std::vector<std::pair<std::size_t, Token>> tokens_of(const Document& document) {
  std::vector<std::pair<std::size_t, Token>> out;
  // Positions come from each token's next field, so they need not be consecutive; the walk stops
  // once a position reaches end().
  for (std::size_t at = 0; at < document.end(); at = document.token(at).next) {
    out.emplace_back(at, document.token(at));
  }
  return out;
}

TEST(Document, ClassifiesNumbers) {
  const auto document =
      Document::parse("[0,18446744073709551615,18446744073709551616,-0,-1,1.0,1e3]");
  ASSERT_TRUE(document);
  const auto tokens = tokens_of(*document);
  ASSERT_EQ(tokens.size(), 9u);
  EXPECT_EQ(tokens[1].second.kind, TokenKind::Unsigned);
  EXPECT_EQ(tokens[1].second.number, 0u);
  EXPECT_EQ(tokens[2].second.kind, TokenKind::Unsigned);
  EXPECT_EQ(tokens[2].second.number, 18446744073709551615u);
  // 2^64, -0, -1, 1.0 and 1e3 (indexes 3 to 7) are all OtherNumber, so -0 and 1.0 are not Unsigned
  // even though their values are whole and in range.
  for (std::size_t i = 3; i < 8; ++i) EXPECT_EQ(tokens[i].second.kind, TokenKind::OtherNumber) << i;
}

TEST(Document, UnescapesKeysAndStringsAndLinksContainers) {
  // Tokens: BeginObject, Key, BeginArray, String, BeginObject, EndObject, EndArray, EndObject. The
  // key and the string are stored after unescaping.
  const auto document = Document::parse(R"({"\u0061b":["x\"\\\/\u00e9",{}]})");
  ASSERT_TRUE(document);
  const auto tokens = tokens_of(*document);
  ASSERT_EQ(tokens.size(), 8u);
  EXPECT_EQ(tokens[0].second.kind, TokenKind::BeginObject);
  // value_end of a container start gives the position just past its closing token. For the outer
  // object this is end(), for the array it is the final EndObject at tokens[7], and for the empty
  // object at tokens[4] it is the EndArray at tokens[6].
  EXPECT_EQ(document->value_end(tokens[0].first), document->end());
  EXPECT_EQ(tokens[1].second.kind, TokenKind::Key);
  EXPECT_EQ(tokens[1].second.text, "ab");
  EXPECT_EQ(tokens[2].second.kind, TokenKind::BeginArray);
  EXPECT_EQ(document->value_end(tokens[2].first), tokens[7].first);
  EXPECT_EQ(tokens[3].second.text, "x\"\\/\xC3\xA9");
  EXPECT_EQ(document->value_end(tokens[4].first), tokens[6].first);
  EXPECT_EQ(tokens[7].second.kind, TokenKind::EndObject);
}

}  // namespace
}  // namespace managed_v3::json
