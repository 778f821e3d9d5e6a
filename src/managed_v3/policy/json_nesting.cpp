/*
 * Scans a JSON text byte by byte and tracks only three things: the depth, whether it is inside a
 * string, and whether the previous string byte was a backslash. Memory stays constant whatever the
 * text's length.
 */
#include "managed_v3/policy/json_nesting.h"

#include "managed_v3/policy/frame_errors.h"

namespace managed_v3::policy {

common::IoResult<void> check_json_nesting(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char byte : text) {
    if (in_string) {
      // The byte after a backslash is skipped whatever it is, so an escaped quote inside a string
      // does not end it.
      if (escaped) {
        escaped = false;
      } else if (byte == '"') {
        in_string = false;
      } else if (byte == '\\') {
        escaped = true;
      }
      continue;
    }
    switch (byte) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The 17th opener fails at once; no later byte is read.
        if (++depth > kMaxJsonNesting) return common::fail(invalid_frame());
        break;
      case ']':
      case '}':
        if (depth == 0) return common::fail(invalid_frame());
        --depth;
        break;
      default:
        break;
    }
  }
  if (depth != 0 || in_string) return common::fail(invalid_frame());
  return {};
}

}  // namespace managed_v3::policy
