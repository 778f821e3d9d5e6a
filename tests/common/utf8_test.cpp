/*
 * Tests append_utf8 and decode_utf8_at on the first and last code point of each encoded length,
 * and checks that decode_utf8_at refuses a character cut short by the end of the text.
 */
#include "common/utf8.h"

#include <cstdint>
#include <ios>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf8, EveryLengthBoundaryRoundTrips) {
  struct Case {
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {{0x00, 1},   {0x7F, 1},   {0x80, 2},   {0x7FF, 2},   {0x800, 3},
                        {0xD7FF, 3}, {0xE000, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}};
  for (const auto& c : cases) {
    const auto number = static_cast<std::uint32_t>(c.code_point);
    std::string text = "x";
    common::append_utf8(text, c.code_point);
    // The leading "x" makes decoding start at offset 1 rather than at the start of the string.
    ASSERT_EQ(text.size(), 1 + c.length) << std::hex << number;
    const auto decoded = common::decode_utf8_at(text, 1);
    ASSERT_TRUE(decoded) << std::hex << number;
    EXPECT_EQ(static_cast<std::uint32_t>(decoded->code_point), number);
    EXPECT_EQ(decoded->length, c.length);
  }
}

TEST(Utf8, ACharacterCutShortByTheEndIsRefused) {
  const std::string text = "ab\xF0\x9F\x98";
  EXPECT_TRUE(common::decode_utf8_at(text, 1));
  // Offset 2 starts the cut-short character and offset 3 lies inside it, so both are refused,
  // while 'b' at offset 1 decodes.
  EXPECT_FALSE(common::decode_utf8_at(text, 2));
  EXPECT_FALSE(common::decode_utf8_at(text, 3));
}

}  // namespace
