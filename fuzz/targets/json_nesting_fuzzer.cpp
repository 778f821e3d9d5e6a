// The nesting policy against a plain byte-by-byte reading of its rule: a depth counter, an
// in-string flag and an escape flag.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "managed_v3/policy/json_nesting.h"
#include "support/check.h"

namespace {

// Brackets inside a string never count, and an escape flag makes a backslash skip the next byte,
// so \" does not end the string. The bracket kinds are not paired, so '[' closed by '}' counts as
// balanced. Sixteen '[' then sixteen ']' pass; a seventeenth open bracket fails as soon as it is
// read.
bool reference_nesting_ok(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escaped = true;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 16) return false;
    } else if (c == ']' || c == '}') {
      // A close bracket at depth 0 fails here, before the end is reached.
      if (depth == 0) return false;
      --depth;
    }
  }
  // At the end, unclosed brackets or an unfinished string fail; empty input passes.
  return depth == 0 && !in_string;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = managed_v3::policy::check_json_nesting(text);
  fuzz::check(result.ok() == reference_nesting_ok(text), "nesting check agrees with its rule");
  if (!result.ok()) {
    // Any refusal must also carry this one error text and kind.
    fuzz::check(result.error().text == "invalid_frame" &&
                    result.error().kind == common::IoErrorKind::invalid_data,
                "a nesting failure is invalid_frame");
  }
  return 0;
}
