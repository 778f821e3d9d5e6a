/*
 * Checks read_fields, which pairs a constant Field table with a list of targets by position and
 * picks a reader for each target from its type. Plain values, optionals, vectors, enums wrapped in
 * as_enum and nested records wrapped in read_with are all covered. decode_sheet runs the chain on
 * a text and gives nullopt on any failure. A sheet must decode the same way from object form and
 * from positional array form. A wrong type at any depth fails the whole record. Two short tests
 * cover read_field with an index past its targets and emplace_alternative.
 */
#include "managed_v3/json/read_fields.h"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace managed_v3::json {
namespace {

enum class Colour : std::uint8_t { Red, Green };
// Names are indexed by enumerator value, so as_enum maps "green" to Colour::Green.
constexpr std::array<std::string_view, 2> kColourNames = {"red", "green"};

// The fields are 16-bit, so a coordinate of 70000 fails to read.
struct Point {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Point&) const = default;
};

// One target of each kind the helper knows.
struct Sheet {
  std::string title;
  std::optional<std::uint64_t> serial;
  std::vector<std::string> tags;
  Colour colour = Colour::Red;
  std::optional<Point> origin;
  std::optional<std::vector<Point>> path;
  bool operator==(const Sheet&) const = default;
};

// Builds an expected Sheet whose defaults equal what a record with only its required fields
// decodes to.
Sheet sheet(std::string title, std::optional<std::uint64_t> serial = std::nullopt,
            std::vector<std::string> tags = {}, Colour colour = Colour::Red,
            std::optional<Point> origin = std::nullopt,
            std::optional<std::vector<Point>> path = std::nullopt) {
  return Sheet{std::move(title), serial, std::move(tags), colour, origin, std::move(path)};
}

// The table order sets the positions: "x" goes to the first target. So [3,4] reads as x=3, y=4.
constexpr Field kPointFields[] = {{"x"}, {"y"}};
// Entries must follow the order of the targets passed at the read_fields call. serial, origin and
// path are Optional, so leaving them out or giving null leaves them as none; the rest are
// required.
constexpr Field kSheetFields[] = {
    {"title"},  {"serial", Presence::Optional}, {"tags"},
    {"colour"}, {"origin", Presence::Optional}, {"path", Presence::Optional}};

bool read_point(Reader& r, Point& out) {
  // Each field is matched to its target by position in kPointFields, so x and y must stay in that
  // order.
  return read_fields(r, kPointFields, out.x, out.y);
}

bool read_sheet(Reader& r, Sheet& out) {
  // read_point serves both the single optional Point and every element of the optional Point list,
  // and either may be written as an object or an array.
  return read_fields(r, kSheetFields, out.title, out.serial, out.tags,
                     as_enum(kColourNames, out.colour), read_with(read_point, out.origin),
                     read_with(read_point, out.path));
}

std::optional<Sheet> decode_sheet(std::string_view text) {
  Sheet out;
  // A failed decode throws away the partly filled out, so callers never see a half-read Sheet.
  if (!decode(text, {}, [&](Reader& r) { return read_sheet(r, out); })) return std::nullopt;
  return out;
}

struct SheetCase {
  std::string_view text;
  std::optional<Sheet> expected;
};

void PrintTo(const SheetCase& c, std::ostream* os) {
  *os << c.text;
}

class Targets : public testing::TestWithParam<SheetCase> {};

TEST_P(Targets, EachFieldGoesToItsTarget) {
  EXPECT_EQ(decode_sheet(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Targets,
    testing::Values(
        SheetCase{R"({"title":"t","tags":[],"colour":"red"})", sheet("t")},
        // An optional stays none when its field is absent or null, and is made present when read.
        SheetCase{R"({"title":"t","serial":null,"tags":[],"colour":"red","origin":null})",
                  sheet("t")},
        SheetCase{R"({"title":"t","serial":7,"tags":["a","b"],"colour":"green",)"
                  R"("origin":{"x":1,"y":2},"path":[[3,4],{"y":6,"x":5}]})",
                  sheet("t", 7, {"a", "b"}, Colour::Green, Point{1, 2}, {{{3, 4}, {5, 6}}})},
        // A present empty list is not none.
        SheetCase{R"({"title":"t","tags":[],"colour":"red","path":[]})",
                  sheet("t", {}, {}, Colour::Red, {}, std::vector<Point>{})},
        SheetCase{R"(["t",null,["a"],"green",[1,2],null])",
                  sheet("t", {}, {"a"}, Colour::Green, Point{1, 2})},
        // Wrong types anywhere, in a list element or a nested record, fail the whole record.
        SheetCase{R"({"title":"t","tags":["a",1],"colour":"red"})", std::nullopt},
        SheetCase{R"({"title":"t","tags":[],"colour":"blue"})", std::nullopt},
        SheetCase{R"({"title":"t","tags":[],"colour":"red","origin":{"x":1}})", std::nullopt},
        SheetCase{R"({"title":"t","tags":[],"colour":"red","path":[{"x":1,"y":70000}]})",
                  std::nullopt},
        SheetCase{R"({"title":"t","serial":-1,"tags":[],"colour":"red"})", std::nullopt}));

TEST(ReadField, ANumberPastTheLastTargetFails) {
  std::string text;
  std::uint32_t number = 0;
  // Index 2 names no target, because only positions 0 and 1 exist.
  const bool read = decode(R"("x")", {}, [&](Reader& r) { return read_field(r, 2, text, number); });
  EXPECT_FALSE(read);
  // The refused read leaves the string target untouched.
  EXPECT_TRUE(text.empty());
}

TEST(EmplaceAlternative, MakesTheNumberedAlternativeOrRefuses) {
  std::variant<std::monostate, std::string, Point> value;
  // The number is the variant index: 2 builds a Point and 1 a std::string.
  EXPECT_TRUE(emplace_alternative(value, 2));
  EXPECT_EQ(value.index(), 2u);
  EXPECT_TRUE(emplace_alternative(value, 1));
  EXPECT_EQ(value.index(), 1u);
  // Index 3 is past the three alternatives, so it is refused and the held alternative stays as it
  // was.
  EXPECT_FALSE(emplace_alternative(value, 3));
  EXPECT_EQ(value.index(), 1u);
}

}  // namespace
}  // namespace managed_v3::json
