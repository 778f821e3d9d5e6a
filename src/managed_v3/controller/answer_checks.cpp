#include "managed_v3/controller/answer_checks.h"

#include <limits>

namespace managed_v3::controller {

bool is_origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '#') return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

bool content_length_within(std::string_view value, std::uint64_t limit) {
  if (value.empty()) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(c == '\t' || (byte >= 0x20 && byte <= 0x7E))) return false;
  }
  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    number = number * 10 + d;
  }
  return number <= limit;
}

bool BodyCollector::take(std::string_view data) {
  for (const char c : data) {
    if (line_complete()) return true;
    if (++count_ > limit_) return false;
    collected_.push_back(c);
    if (lines_ > 0 && c == '\n') {
      ++seen_;
      if (seen_ < lines_) collected_.clear();
    }
  }
  return true;
}

}  // namespace managed_v3::controller
