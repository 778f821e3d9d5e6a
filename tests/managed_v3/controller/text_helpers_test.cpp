/*
 * Tests the controller's text helpers: percent-encoding, strict RFC 3339 reading into Unix
 * seconds, the UUID and name checks, and random_hex drawing from a RandomSource. Two fake sources
 * stand in for randomness: one yields a known rising byte sequence, the other always fails.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "managed_v3/controller/percent_encode.h"
#include "managed_v3/controller/random_hex.h"
#include "managed_v3/controller/rfc3339.h"
#include "managed_v3/controller/text_checks.h"

namespace {

using namespace managed_v3::controller;

// Only letters, digits and -._~ pass unchanged; every other byte becomes % and two uppercase hex
// digits, so a two-byte UTF-8 character gives two escapes.
TEST(PercentEncode, CopiesUnreservedAndEscapesEveryOtherByte) {
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode(" "), "%20");
  EXPECT_EQ(percent_encode("/"), "%2F");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode("http://x/generate_204"), "http%3A%2F%2Fx%2Fgenerate_204");
  // The length argument keeps the leading NUL, which a plain C-string constructor would stop at.
  EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
}

struct TimeCase {
  const char* text;
  // Expected seconds since 1970 UTC; nullopt means the text must be refused.
  std::optional<std::uint64_t> secs;
};

class Rfc3339 : public testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339, ReadsExactlyTheStrictForm) {
  EXPECT_EQ(parse_rfc3339_secs(GetParam().text), GetParam().secs) << GetParam().text;
}

// The offset is subtracted from the local time: 00:00:00-23:59 on 2024-01-01 is 1704067200 + 86340
// = 1704153540. Fractions are dropped without rounding, but an empty fraction, a lowercase T or Z,
// a space, a colonless offset and trailing text are refused. Times before 1970 are refused. Leap
// days follow the century rule, so 2000 is accepted and 1900 and 2100 are refused.
INSTANTIATE_TEST_SUITE_P(Cases, Rfc3339,
                         testing::Values(TimeCase{"1970-01-01T00:00:00Z", 0},
                                         TimeCase{"1970-01-01T00:00:00+00:00", 0},
                                         TimeCase{"1970-01-01T01:00:00+01:00", 0},
                                         TimeCase{"1969-12-31T23:59:59Z", std::nullopt},
                                         TimeCase{"1970-01-01T00:00:00-00:01", 60},
                                         TimeCase{"2024-05-06T07:08:09Z", 1714979289},
                                         TimeCase{"2024-05-06T07:08:09.123456789Z", 1714979289},
                                         TimeCase{"2024-05-06T07:08:09.9Z", 1714979289},
                                         TimeCase{"2024-05-06T07:08:09.Z", std::nullopt},
                                         TimeCase{"2024-05-06t07:08:09Z", std::nullopt},
                                         TimeCase{"2024-05-06T07:08:09z", std::nullopt},
                                         TimeCase{"2024-05-06 07:08:09Z", std::nullopt},
                                         TimeCase{"2024-05-06T07:08:09+0100", std::nullopt},
                                         TimeCase{"2024-05-06T07:08:09+01", std::nullopt},
                                         TimeCase{"2024-05-06T07:08:09", std::nullopt},
                                         TimeCase{"2024-05-06T07:08:09Z ", std::nullopt},
                                         TimeCase{"2024-05-06T07:08:09+01:00x", std::nullopt},
                                         TimeCase{"2024-02-29T00:00:00Z", 1709164800},
                                         TimeCase{"2000-02-29T00:00:00Z", 951782400},
                                         TimeCase{"2023-02-29T00:00:00Z", std::nullopt},
                                         TimeCase{"1900-02-29T00:00:00Z", std::nullopt},
                                         TimeCase{"2100-02-29T00:00:00Z", std::nullopt},
                                         TimeCase{"2024-04-31T00:00:00Z", std::nullopt},
                                         TimeCase{"2024-11-31T00:00:00Z", std::nullopt},
                                         TimeCase{"2024-01-00T00:00:00Z", std::nullopt},
                                         TimeCase{"2024-00-01T00:00:00Z", std::nullopt},
                                         TimeCase{"2024-13-01T00:00:00Z", std::nullopt},
                                         TimeCase{"2024-01-01T24:00:00Z", std::nullopt},
                                         TimeCase{"2024-01-01T00:60:00Z", std::nullopt},
                                         TimeCase{"2024-01-01T00:00:60Z", std::nullopt},
                                         TimeCase{"2024-01-01T00:00:00+24:00", std::nullopt},
                                         TimeCase{"2024-01-01T00:00:00+01:60", std::nullopt},
                                         TimeCase{"2024-01-01T00:00:00-23:59", 1704153540},
                                         TimeCase{"9999-12-31T23:59:59Z", 253402300799},
                                         TimeCase{"+024-01-01T00:00:00Z", std::nullopt},
                                         TimeCase{"", std::nullopt}));

// Only the 8-4-4-4-12 grouping of hex digits is accepted, in either case; a wrong length, braces,
// a moved dash or a non-hex digit fails.
TEST(UuidText, AcceptsBothCasesAndOnlyTheDashedForm) {
  EXPECT_TRUE(is_uuid_text("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(is_uuid_text("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-42661417400"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-4266141740000"));
  EXPECT_FALSE(is_uuid_text("{23e4567-e89b-12d3-a456-42661417400}"));
  EXPECT_FALSE(is_uuid_text("123e4567e-89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-42661417400g"));
}

// 1 to 1024 'a's are accepted. C0 controls, DEL and C1 controls (U+0080 to U+009F, encoded C2 80
// to C2 9F) are refused. U+00A0, quotes and other non-ASCII text pass. Truncated UTF-8 is refused.
TEST(CleanName, RefusesControlCharactersAndBadLengths) {
  EXPECT_FALSE(is_clean_name(""));
  EXPECT_TRUE(is_clean_name(std::string(1024, 'a')));
  EXPECT_FALSE(is_clean_name(std::string(1025, 'a')));
  EXPECT_FALSE(is_clean_name("a\tb"));
  EXPECT_FALSE(is_clean_name("a\x1F"));
  EXPECT_FALSE(is_clean_name("a\x7F"));
  EXPECT_FALSE(is_clean_name("a\xC2\x85"));  // U+0085
  EXPECT_FALSE(is_clean_name("a\xC2\x9F"));  // U+009F
  EXPECT_TRUE(is_clean_name("a\xC2\xA0"));   // U+00A0
  EXPECT_TRUE(is_clean_name("node \"one\" \xE2\x98\x83"));
  EXPECT_FALSE(is_clean_name("bad \xC3"));  // not UTF-8
}

// Hands out rising bytes from 0xF0, wrapping past 0xFF, and keeps its place between calls so each
// draw differs.
class CountingSource : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> bytes) override {
    for (auto& b : bytes) b = next_++;
    return true;
  }
  std::uint8_t next_ = 0xF0;
};

class FailingSource : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t>) override { return false; }
};

// 64 hex characters at two per byte; the first bytes F0 F1 F2 show high nibble first, in
// lowercase.
TEST(RandomHex, WritesLowercaseHighHalfFirst) {
  CountingSource source;
  auto first = random_hex(source);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 64u);
  EXPECT_EQ(first->substr(0, 6), "f0f1f2");
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = random_hex(source);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
}

// A failed fill surfaces as controller_failed instead of a partly random text.
TEST(RandomHex, FailingSourceIsControllerFailed) {
  FailingSource source;
  auto text = random_hex(source);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text, "controller_failed");
}

}  // namespace
