/*
 * Checks a relative path one component at a time. The text is split at each backslash, and every
 * piece must be non-empty, not "." or "..", free of forbidden characters after UTF-8 decoding, and
 * not a device name. The text itself is returned unchanged.
 */
#include "txn/model/relative_path.h"

#include <array>

#include "common/utf8.h"

namespace txn::model {

namespace {

bool forbidden_character(char32_t c) {
  // The C0 and C1 controls are tested on decoded code points, so a two-byte C1 character is caught
  // too.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
    case U'~':
      return true;
    default:
      return false;
  }
}

bool reserved_device_name(std::string_view component) {
  // Only the part before the first dot counts, so "nul.txt" is tested as "NUL". For ".name" the
  // stem is empty and the name passes.
  const std::string_view stem = component.substr(0, component.find('.'));
  if (stem.empty()) return false;
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kNames = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view name : kNames) {
    if (upper == name) return true;
  }
  // The name must be exactly four characters: "lpt1" is refused, while "COM10" passes.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '0' && upper[3] <= '9';
}

bool valid_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  for (std::size_t pos = 0; pos < component.size();) {
    const auto decoded = common::decode_utf8_at(component, pos);
    if (!decoded || forbidden_character(decoded->code_point)) return false;
    pos += decoded->length;
  }
  return !reserved_device_name(component);
}

}  // namespace

std::optional<std::string> parse_relative_path(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    // For "a\b" the loop checks "a" and then "b". A leading, trailing or doubled backslash yields
    // an empty component, which valid_component refuses.
    const std::size_t end = text.find('\\', start);
    const std::string_view component =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!valid_component(component)) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(text);
}

}  // namespace txn::model
