/*
 * Checks Reader through decode, which parses a text and passes a Reader to a root callback.
 * read_record matches keys or array positions against a Field table and calls back with each
 * field's index; the Presence of each field and the Options decide which are required and which
 * may be left out or null. Other tests cover integer ranges, the forms an enum may take, tagged
 * unions read with read_tagged, read_object and read_array keeping order and repeats, the rule
 * that each callback must consume its value, position and rewind, and Defaulted fields.
 */
#include "managed_v3/json/reader.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace managed_v3::json {
namespace {

// A record with one field of each presence.
struct Sample {
  // Required, so it must appear and must not be null.
  std::uint16_t a = 0;
  // Optional: may be absent or null.
  std::optional<std::string> b;
  // OptionalTrailing: in array form it may also be left off the end.
  std::optional<std::uint64_t> c;
  bool operator==(const Sample&) const = default;
};

Sample sample(std::uint16_t a, std::optional<std::string> b = std::nullopt,
              std::optional<std::uint64_t> c = std::nullopt) {
  return Sample{a, std::move(b), c};
}

constexpr Field kSampleFields[] = {
    {"a"}, {"b", Presence::Optional}, {"c", Presence::OptionalTrailing}};

bool read_sample(Reader& r, Sample& out) {
  // field is the index in kSampleFields. Emplacing before reading makes an optional present only
  // when a value, not null, is read.
  return r.read_record(kSampleFields, [&](std::size_t field, Reader& r) {
    switch (field) {
      case 0:
        return r.read_u16(out.a);
      case 1:
        return r.read_string(out.b.emplace());
      case 2:
        return r.read_u64(out.c.emplace());
    }
    // Reached only for an index outside 0 to 2, which fails the record.
    return false;
  });
}

std::optional<Sample> decode_sample(std::string_view text, const Options& options = {}) {
  Sample out;
  if (!decode(text, options, [&](Reader& r) { return read_sample(r, out); })) return std::nullopt;
  return out;
}

// The cases decode {"a":1,"z":2} to failure under default Options but to success with
// kSkipUnknown, whose Skip passes over the unknown value however deeply nested.
const Options kSkipUnknown{UnknownKeys::Skip, EnumForms::StringOrUnitObject,
                           ArrayForm::TrailingMayBeLeftOut};
// Under EveryField an array must hold a slot for every field, and the enum form accepts a
// null-valued object but not an empty one.
const Options kEveryField{UnknownKeys::Reject, EnumForms::StringOrNullObject,
                          ArrayForm::EveryField};

struct RecordCase {
  std::string_view text;
  Options options;
  std::optional<Sample> expected;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.text;
}

class Records : public testing::TestWithParam<RecordCase> {};

TEST_P(Records, DecodeByTheRecordRules) {
  EXPECT_EQ(decode_sample(GetParam().text, GetParam().options), GetParam().expected)
      << GetParam().text;
}

// Key order is free, and an optional given null counts as absent. A repeated key fails even when
// both values are null. In array form, [1,null] passes because c is OptionalTrailing, but [1]
// fails because b is only Optional and cannot be dropped. A fourth element, an empty array or a
// non-record value fails. Trailing white space passes, but a second value does not.
INSTANTIATE_TEST_SUITE_P(
    ObjectAndArrayForms, Records,
    testing::Values(
        RecordCase{R"({"a":1,"b":"x","c":2})", {}, sample(1, "x", 2)},
        RecordCase{R"({"c":2,"b":"x","a":1})", {}, sample(1, "x", 2)},
        RecordCase{R"({"a":1})", {}, sample(1)},
        RecordCase{R"({"a":1,"b":null,"c":null})", {}, sample(1)},
        RecordCase{R"({"b":"x"})", {}, std::nullopt}, RecordCase{R"({"a":null})", {}, std::nullopt},
        RecordCase{R"({"a":1,"a":1})", {}, std::nullopt},
        RecordCase{R"({"a":1,"b":null,"b":null})", {}, std::nullopt},
        // Keys are compared after unescaping: "\u0061" is "a", so this repeats "a".
        RecordCase{R"({"a":1,"\u0061":2})", {}, std::nullopt},
        RecordCase{R"({"\u0061":7})", {}, sample(7)}, RecordCase{R"({"A":1})", {}, std::nullopt},
        RecordCase{R"({"a":1,"z":2})", {}, std::nullopt},
        RecordCase{R"({"a":1,"z":{"deep":[1,{"x":null}]},"z":3})", kSkipUnknown, sample(1)},
        RecordCase{R"({"a":1,"a":2,"z":0})", kSkipUnknown, std::nullopt},
        RecordCase{R"([1,"x",2])", {}, sample(1, "x", 2)},
        RecordCase{R"([1,null,null])", {}, sample(1)}, RecordCase{R"([1,null])", {}, sample(1)},
        RecordCase{R"([1])", {}, std::nullopt},
        RecordCase{R"([1,null,null,null])", {}, std::nullopt},
        RecordCase{R"([])", {}, std::nullopt}, RecordCase{R"([1,null])", kEveryField, std::nullopt},
        RecordCase{R"([1,null,null])", kEveryField, sample(1)},
        RecordCase{R"([null,null,null])", {}, std::nullopt}, RecordCase{R"("a")", {}, std::nullopt},
        RecordCase{R"(null)", {}, std::nullopt}, RecordCase{R"({"a":1} )", {}, sample(1)},
        RecordCase{R"({"a":1} 1)", {}, std::nullopt}));

struct NumberCase {
  std::string_view text;
  bool accepted;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.text;
}

class Integers : public testing::TestWithParam<NumberCase> {};

TEST_P(Integers, AcceptOnlyPlainLiteralsInRange) {
  std::uint32_t out = 0;
  // Only a plain non-negative integer literal within 32 bits passes. -0, 1.0 and 1e3 are refused
  // though their values fit, and so is the string "1".
  EXPECT_EQ(decode(GetParam().text, {}, [&](Reader& r) { return r.read_u32(out); }),
            GetParam().accepted)
      << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(U32, Integers,
                         testing::Values(NumberCase{"0", true}, NumberCase{"4294967295", true},
                                         NumberCase{"4294967296", false}, NumberCase{"-1", false},
                                         NumberCase{"-0", false}, NumberCase{"1.0", false},
                                         NumberCase{"1e3", false}, NumberCase{"1E3", false},
                                         NumberCase{"\"1\"", false},
                                         NumberCase{"18446744073709551616", false},
                                         NumberCase{"true", false}, NumberCase{"null", false}));

// Each width's maximum passes and the next value up fails, at both 16 and 64 bits.
TEST(Integers, U16AndU64Limits) {
  std::uint16_t u16 = 0;
  EXPECT_TRUE(decode("65535", {}, [&](Reader& r) { return r.read_u16(u16); }));
  EXPECT_EQ(u16, 65535);
  EXPECT_FALSE(decode("65536", {}, [&](Reader& r) { return r.read_u16(u16); }));
  std::uint64_t u64 = 0;
  EXPECT_TRUE(decode("18446744073709551615", {}, [&](Reader& r) { return r.read_u64(u64); }));
  EXPECT_EQ(u64, 18446744073709551615u);
  EXPECT_FALSE(decode("18446744073709551616", {}, [&](Reader& r) { return r.read_u64(u64); }));
}

constexpr std::array<std::string_view, 3> kColours = {"red", "green", ""};

struct EnumCase {
  std::string_view text;
  Options options;
  std::optional<std::size_t> expected;
};

void PrintTo(const EnumCase& c, std::ostream* os) {
  *os << c.text;
}

class Enums : public testing::TestWithParam<EnumCase> {};

TEST_P(Enums, AcceptTheConfiguredForms) {
  // Starts at 99 so that a passing case must have written the index; on failure only the missing
  // optional is compared.
  std::size_t index = 99;
  const bool ok = decode(GetParam().text, GetParam().options,
                         [&](Reader& r) { return r.read_enum(kColours, index); });
  EXPECT_EQ(ok ? std::optional<std::size_t>(index) : std::nullopt, GetParam().expected)
      << GetParam().text;
}

// A name must match exactly, case included. Under default options, an object with one known key
// whose value is null or {} is also accepted. Non-empty content, two keys, an empty object, a
// number or an array fail. kEveryField keeps the string and null-object forms but refuses {}.
INSTANTIATE_TEST_SUITE_P(Forms, Enums,
                         testing::Values(EnumCase{R"("green")", {}, 1}, EnumCase{R"("")", {}, 2},
                                         EnumCase{R"("Green")", {}, std::nullopt},
                                         EnumCase{R"("blue")", {}, std::nullopt},
                                         EnumCase{R"({"red":null})", {}, 0},
                                         EnumCase{R"({"red":{}})", {}, 0},
                                         EnumCase{R"({"red":{"x":null}})", {}, std::nullopt},
                                         EnumCase{R"({"red":[]})", {}, std::nullopt},
                                         EnumCase{R"({"red":1})", {}, std::nullopt},
                                         EnumCase{R"({"red":null,"green":null})", {}, std::nullopt},
                                         EnumCase{R"({})", {}, std::nullopt},
                                         EnumCase{R"(0)", {}, std::nullopt},
                                         EnumCase{R"(["red"])", {}, std::nullopt},
                                         EnumCase{R"({"red":null})", kEveryField, 0},
                                         EnumCase{R"({"red":{}})", kEveryField, std::nullopt},
                                         EnumCase{R"("red")", kEveryField, 0}));

// A tagged union of a kind without fields, a kind with one required field, and one with an
// optional field.
constexpr std::array<std::string_view, 3> kShapeNames = {"dot", "circle", "label"};
constexpr Field kCircle[] = {{"radius"}};
constexpr Field kLabel[] = {{"text"}, {"size", Presence::Optional}};
// Indexed the same as kShapeNames; dot has no fields, so the default-constructed Fields stands for
// it.
constexpr Fields kShapeKinds[] = {Fields{}, kCircle, kLabel};

struct Shape {
  // 99 is not a valid kind, so a shape whose kind callback never ran cannot equal an expected one.
  std::size_t kind = 99;
  std::uint32_t number = 0;
  std::string text;
  bool operator==(const Shape&) const = default;
};

Shape shape(std::size_t kind, std::uint32_t number = 0, std::string text = {}) {
  return Shape{kind, number, std::move(text)};
}

std::optional<Shape> decode_shape(std::string_view text, bool by_position) {
  // With by_position true, the cases accept the tag as a number indexing kShapeNames; with false,
  // only a name is accepted.
  const Tag tag{"type", kShapeNames, by_position};
  Shape out;
  const bool ok = decode(text, {}, [&](Reader& r) {
    // The first callback receives the chosen kind and returns whether to go on. The second reads
    // one field of that kind's table. {"radius":3,"type":"circle"} still decodes, so the kind is
    // known before any field callback, even when the tag key comes last.
    return r.read_tagged(
        tag, kShapeKinds,
        [&](std::size_t kind) {
          out.kind = kind;
          return true;
        },
        [&](std::size_t field, Reader& r) {
          // Field indexes are per kind: circle's field 0 is radius, label's field 0 is text and
          // field 1 is size. So only those two are read as numbers.
          if (out.kind == 1 || field == 1) return r.read_u32(out.number);
          return r.read_string(out.text);
        });
  });
  if (!ok) return std::nullopt;
  return out;
}

struct TaggedCase {
  std::string_view text;
  bool by_position;
  std::optional<Shape> expected;
};

void PrintTo(const TaggedCase& c, std::ostream* os) {
  *os << c.text;
}

class Tagged : public testing::TestWithParam<TaggedCase> {};

TEST_P(Tagged, ReadTheTagThenTheKindsFields) {
  EXPECT_EQ(decode_shape(GetParam().text, GetParam().by_position), GetParam().expected)
      << GetParam().text;
}

// Object cases refuse fields the kind lacks, a missing required field, a repeated tag, a missing
// tag and a tag that is not a plain string. In array form the tag comes first, then the fields by
// position. ["label","t"] fails because size is plain Optional and cannot be left off, and
// ["dot",null] has one element too many. A positional tag of 3 or -0 is refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, Tagged,
    testing::Values(
        TaggedCase{R"({"type":"dot"})", false, shape(0)},
        TaggedCase{R"({"type":"circle","radius":3})", false, shape(1, 3)},
        TaggedCase{R"({"radius":3,"type":"circle"})", false, shape(1, 3)},
        TaggedCase{R"({"\u0074ype":"circle","radius":3})", false, shape(1, 3)},
        TaggedCase{R"({"type":"label","text":"t"})", false, shape(2, 0, "t")},
        TaggedCase{R"({"type":"label","text":"t","size":null})", false, shape(2, 0, "t")},
        TaggedCase{R"({"type":"dot","radius":3})", false, std::nullopt},
        TaggedCase{R"({"type":"circle"})", false, std::nullopt},
        TaggedCase{R"({"type":"circle","radius":3,"type":"circle"})", false, std::nullopt},
        TaggedCase{R"({"radius":3})", false, std::nullopt},
        TaggedCase{R"({"type":"Circle","radius":3})", false, std::nullopt},
        TaggedCase{R"({"type":{"circle":null},"radius":3})", false, std::nullopt},
        TaggedCase{R"({"type":1,"radius":3})", false, std::nullopt},
        TaggedCase{R"({"type":1,"radius":3})", true, shape(1, 3)},
        TaggedCase{R"({"type":3})", true, std::nullopt},
        TaggedCase{R"({"type":-0})", true, std::nullopt},
        TaggedCase{R"(["circle",3])", false, shape(1, 3)},
        TaggedCase{R"([1,3])", true, shape(1, 3)}, TaggedCase{R"(["dot"])", false, shape(0)},
        TaggedCase{R"(["dot",null])", false, std::nullopt},
        TaggedCase{R"(["label","t"])", false, std::nullopt},
        TaggedCase{R"(["label","t",null])", false, shape(2, 0, "t")},
        TaggedCase{R"([])", false, std::nullopt}, TaggedCase{R"("dot")", false, std::nullopt}));

TEST(Reader, ArraysAndMapsKeepOrderAndRepeats) {
  std::vector<std::pair<std::string, std::uint64_t>> members;
  ASSERT_TRUE(decode(R"({"x":1,"y":2,"x":3})", {}, [&](Reader& r) {
    return r.read_object([&](std::string_view key, Reader& r) {
      // Unlike read_record, read_object passes every member in order, repeated keys included.
      // emplace_back returns the new pair, whose second member is the target.
      return r.read_u64(members.emplace_back(std::string(key), 0).second);
    });
  }));
  EXPECT_EQ(members,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"x", 1}, {"y", 2}, {"x", 3}}));

  std::vector<std::string> texts;
  ASSERT_TRUE(decode(R"(["a","","c"])", {}, [&](Reader& r) {
    return r.read_array([&](Reader& r) { return r.read_string(texts.emplace_back()); });
  }));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "", "c"}));
  // The number at position 1 fails its element, and that fails the whole array.
  EXPECT_FALSE(decode(R"(["a",1])", {}, [&](Reader& r) {
    return r.read_array([&](Reader& r) { return r.read_string(texts.emplace_back()); });
  }));
}

TEST(Reader, CallbackThatDoesNotConsumeItsValueFails) {
  // Returning true without reading the element counts as failure, so a callback must consume
  // exactly its value.
  EXPECT_FALSE(
      decode(R"([1,2])", {}, [](Reader& r) { return r.read_array([](Reader&) { return true; }); }));
  EXPECT_FALSE(decode(R"({"a":[1]})", {}, [](Reader& r) {
    // Field "a" holds [1], which read_null does not read, so the record fails.
    return r.read_record(kSampleFields, [](std::size_t, Reader& r) { return r.read_null(); });
  }));
  // A root callback that leaves the value unread fails too.
  EXPECT_FALSE(decode(R"([1])", {}, [](Reader&) { return true; }));
}

TEST(Reader, RewindLetsADecoderComeBack) {
  std::string first;
  ASSERT_TRUE(decode(R"(["a"])", {}, [&](Reader& r) {
    return r.read_array([&](Reader& r) {
      // position marks the start of the element. skip_value moves past it, and rewind goes back so
      // the same element is read again as a string.
      const std::size_t mark = r.position();
      if (!r.skip_value()) return false;
      r.rewind(mark);
      return r.read_string(first);
    });
  }));
  EXPECT_EQ(first, "a");
}

// A Defaulted field may be left out in object form and in array form under default options. Unlike
// Optional, it gets no null handling: an explicit null is handed to the callback, where read_array
// refuses it. Under kEveryField the array must still include it.
TEST(Reader, DefaultedFieldSeesNullAndMayBeLeftOut) {
  constexpr Field kFields[] = {{"id"}, {"list", Presence::Defaulted}};
  const auto read = [&](std::string_view text, const Options& options) {
    std::vector<std::uint32_t> list;
    std::uint32_t id = 0;
    return decode(text, options, [&](Reader& r) {
      return r.read_record(kFields, [&](std::size_t field, Reader& r) {
        if (field == 0) return r.read_u32(id);
        return r.read_array([&](Reader& r) { return r.read_u32(list.emplace_back()); });
      });
    });
  };
  EXPECT_TRUE(read(R"({"id":1})", {}));
  EXPECT_TRUE(read(R"({"id":1,"list":[2]})", {}));
  EXPECT_FALSE(read(R"({"id":1,"list":null})", {}));
  EXPECT_TRUE(read(R"([1])", {}));
  EXPECT_FALSE(read(R"([1])", kEveryField));
}

}  // namespace
}  // namespace managed_v3::json
