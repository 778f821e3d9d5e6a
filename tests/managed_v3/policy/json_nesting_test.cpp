/*
 * Runs check_json_nesting over a table of texts, each with its expected outcome, and requires
 * every failure to be invalid_data with "invalid_frame". The cases show a depth limit of 16
 * counted over brackets and braces together, brackets inside strings ignored with backslash
 * escapes honored, closers not matched to their opener's kind, and unbalanced or unterminated text
 * refused. Depth is checked all along the text, not just overall.
 */
#include "managed_v3/policy/json_nesting.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace managed_v3::policy {
namespace {

// Depth 2 gives "[[1]]", which nests two levels.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

struct NestingCase {
  std::string name;
  std::string text;
  bool passes;
};

// gtest calls this to print a case, so a failing instance shows its text.
void PrintTo(const NestingCase& c, std::ostream* os) {
  *os << c.text;
}

class Nesting : public testing::TestWithParam<NestingCase> {};

TEST_P(Nesting, FollowsThePolicy) {
  const auto result = check_json_nesting(GetParam().text);
  EXPECT_EQ(result.ok(), GetParam().passes) << GetParam().text;
  if (!result.ok()) {
    EXPECT_EQ(result.error().kind, common::IoErrorKind::invalid_data);
    EXPECT_EQ(result.error().text, "invalid_frame");
  }
}

// The last argument names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Texts, Nesting,
    testing::Values(
        NestingCase{"Empty", "", true}, NestingCase{"SixteenArrays", nested_arrays(16), true},
        NestingCase{"SeventeenArrays", nested_arrays(17), false},
        NestingCase{"SixteenObjectsAndArraysMixed",
                    std::string(8, '[') + std::string(8, '{') + std::string(16, '}'), true},
        NestingCase{"LoneCloser", "]", false}, NestingCase{"LoneOpener", "[", false},
        NestingCase{"EndsInsideString", R"({"a":"b)", false},
        NestingCase{"EscapedQuoteDoesNotEndString", R"({"a":"\\\"]"})", true},
        NestingCase{"BackslashQuoteBracketInString", R"({"a":"x\"]"})", true},
        NestingCase{"BracketsInStringDoNotCount", R"({"a":"[[[[[[[[[[[[[[[[[[[["})", true},
        NestingCase{"KindsAreNotMatched", "[}", true},
        NestingCase{"CloserBeforeOpener", "][", false},
        NestingCase{"SeventeenAfterClosing", nested_arrays(16) + nested_arrays(17), false},
        NestingCase{"SiblingsAtSixteen", "[" + nested_arrays(15) + "," + nested_arrays(15) + "]",
                    true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace managed_v3::policy
