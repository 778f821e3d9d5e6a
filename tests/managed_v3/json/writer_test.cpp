/*
 * Checks the JSON output side: write_string quotes and escapes a string, and Writer builds compact
 * JSON through calls such as begin_map, key, values and end_map. Output goes to a sink through
 * write calls, one piece at a time. StringSink appends the pieces to a std::string. RecordingSink
 * keeps each piece and can run out of room, which shows how text is split and where writing stops.
 * Writer refuses calls that do not fit the current container and reports complete() once the root
 * value is closed.
 */
#include "managed_v3/json/writer.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace managed_v3::json {
namespace {

std::string written_string(std::string_view text) {
  std::string out;
  StringSink sink{out};
  // Checked inside the helper, so a refused write fails the calling test.
  EXPECT_TRUE(write_string(sink, text));
  return out;
}

struct EscapeCase {
  std::string input;
  std::string expected;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.input;
}

class Escapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escapes, UseTheMinimalSet) {
  EXPECT_EQ(written_string(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bytes, Escapes,
                         testing::Values(EscapeCase{"", R"("")"}, EscapeCase{"plain", R"("plain")"},
                                         EscapeCase{"\"", R"("\"")"}, EscapeCase{"\\", R"("\\")"},
                                         EscapeCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                                         EscapeCase{std::string(1, '\0'), R"("\u0000")"},
                                         EscapeCase{"\x01", R"("\u0001")"},
                                         EscapeCase{"\x1F", R"("\u001f")"},
                                         EscapeCase{"\x0B", R"("\u000b")"},
                                         EscapeCase{"/", R"("/")"}, EscapeCase{"\x7F", "\"\x7F\""},
                                         EscapeCase{"\xC3\xA9", "\"\xC3\xA9\""},
                                         EscapeCase{"a\"b\\c]", R"("a\"b\\c]")"}));

// Records every piece; refuses once `room` bytes are used up.
struct RecordingSink {
  std::vector<std::string> pieces;
  // The largest size_t, so by default no piece is refused.
  std::size_t room = static_cast<std::size_t>(-1);
  bool write(std::string_view piece) {
    // A piece is refused whole, so nothing partial is recorded and room is unchanged.
    if (piece.size() > room) return false;
    room -= piece.size();
    pieces.emplace_back(piece);
    return true;
  }
};

TEST(Writer, WritesEachPieceSeparately) {
  RecordingSink sink;
  ASSERT_TRUE(write_string(sink, "ab\ncd\x01"));
  // Each run of plain bytes is one piece, each escape its own piece, and each quote a separate
  // piece.
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{"\"", "ab", "\\n", "cd", "\\u0001", "\""}));
}

TEST(Writer, CompactStructureWithSeparators) {
  std::string out;
  StringSink sink{out};
  Writer writer(sink);
  ASSERT_TRUE(writer.begin_map());
  ASSERT_TRUE(writer.key("n"));
  ASSERT_TRUE(writer.write_u64(18446744073709551615u));
  ASSERT_TRUE(writer.key("zero"));
  ASSERT_TRUE(writer.write_u16(0));
  ASSERT_TRUE(writer.key("list"));
  ASSERT_TRUE(writer.begin_seq());
  for (std::uint32_t i : {1u, 2u}) {
    // Each sequence element is announced with begin_element before its value; commas come out only
    // between elements.
    ASSERT_TRUE(writer.begin_element());
    ASSERT_TRUE(writer.write_u32(i));
  }
  ASSERT_TRUE(writer.end_seq());
  ASSERT_TRUE(writer.key("empty"));
  ASSERT_TRUE(writer.begin_seq(true));
  ASSERT_TRUE(writer.end_seq());
  ASSERT_TRUE(writer.key("nothing"));
  ASSERT_TRUE(writer.begin_map(true));
  ASSERT_TRUE(writer.end_map());
  ASSERT_TRUE(writer.key("flags"));
  ASSERT_TRUE(writer.begin_seq());
  ASSERT_TRUE(writer.end_seq());
  ASSERT_TRUE(writer.key("t"));
  ASSERT_TRUE(writer.write_bool(true));
  ASSERT_TRUE(writer.key("f"));
  ASSERT_TRUE(writer.write_bool(false));
  ASSERT_TRUE(writer.key("x"));
  ASSERT_TRUE(writer.write_null());
  ASSERT_TRUE(writer.end_map());
  // True once the single root map is closed.
  EXPECT_TRUE(writer.complete());
  EXPECT_EQ(out, R"({"n":18446744073709551615,"zero":0,"list":[1,2],"empty":[],"nothing":{},)"
                 R"("flags":[],"t":true,"f":false,"x":null})");
}

TEST(Writer, RefusesCallsOutOfOrder) {
  std::string out;
  StringSink sink{out};
  Writer writer(sink);
  // A key is refused at the root and inside a sequence.
  EXPECT_FALSE(writer.write_key("k"));
  ASSERT_TRUE(writer.begin_seq());
  EXPECT_FALSE(writer.write_key("k"));
  EXPECT_FALSE(writer.end_map());
  ASSERT_TRUE(writer.end_seq());
  ASSERT_TRUE(writer.begin_map(true));
  // After begin_map(true), write_key is refused too.
  EXPECT_FALSE(writer.write_key("k"));
}

TEST(Writer, FailsAtTheFirstPieceThatDoesNotFit) {
  RecordingSink sink;
  // The pieces {, ", ab, ", : take 6 of the 7 bytes and the value's opening quote takes the last
  // one, so "x" is the first piece refused.
  sink.room = 7;  // {"ab": fits, the value does not
  Writer writer(sink);
  ASSERT_TRUE(writer.begin_map());
  ASSERT_TRUE(writer.key("ab"));
  EXPECT_FALSE(writer.write_str("x"));
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{"{", "\"", "ab", "\"", ":", "\""}));
}

}  // namespace
}  // namespace managed_v3::json
