/*
 * Byte-level checks for one controller exchange: request targets, header values, Content-Length,
 * and the collection of an answer body. content_length_value is the one number parser. Both
 * content_length_within and prepare_answer_head go through it, so the rewritten head and the limit
 * check accept the same set of values. prepare_answer_head walks the head line by line, keeps
 * folded continuation lines with their field, and rebuilds only the Content-Length fields.
 */
#include "managed_v3/controller/answer_checks.h"

#include <limits>

namespace managed_v3::controller {

// For example "/a?b=1" passes, while "/a b", "/a#x" and any byte from 0x80 up fail.
bool is_origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '#') return false;
  }
  return true;
}

// An empty value passes, and so do bytes from 0x80 up; a tab is the only control byte allowed.
bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::optional<std::uint64_t> content_length_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(c == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
  }
  std::string_view digits = value;
  // One '+' is stripped; "+" alone then fails as empty, and "++5" fails on its second '+'. Blanks
  // are not trimmed here, so " 5" fails; prepare_answer_head trims before calling.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying. With the 64-bit maximum 18446744073709551615, that
    // exact value passes, and "18446744073709551616" fails at its last digit because
    // 1844674407370955161 > (max-6)/10.
    if (number > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    number = number * 10 + d;
  }
  return number;
}

bool content_length_within(std::string_view value, std::uint64_t limit) {
  const auto number = content_length_value(value);
  return number && *number <= limit;
}

namespace {

// The match is exact apart from ASCII case, so "Content-Length " with a blank before the colon
// does not match, and that field is copied unchanged.
bool is_content_length(std::string_view name) {
  constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

AnswerHead prepare_answer_head(std::string_view head) {
  AnswerHead out;
  out.text.reserve(head.size());
  // The next line, with its line end.
  const auto next_line = [&head] {
    const std::size_t end = head.find("\r\n");
    // Without a CRLF, the rest of the head becomes one line with no line end, and head ends up
    // empty.
    const std::string_view line = head.substr(0, end == head.npos ? head.size() : end + 2);
    head.remove_prefix(line.size());
    return line;
  };
  const auto folded = [&head] {
    return !head.empty() && (head.front() == ' ' || head.front() == '\t');
  };
  // The status line is copied as it is and never read as a field.
  out.text.append(next_line());  // the status line
  while (!head.empty()) {
    // One field: its line and any folded lines that continue it.
    const std::string_view line = next_line();
    bool continued = false;
    std::string_view continuation = head;
    while (folded()) {
      next_line();
      continued = true;
    }
    // Cuts continuation down to just the folded lines consumed above, so they can be copied right
    // after their field.
    continuation = continuation.substr(0, continuation.size() - head.size());

    const std::size_t colon = line.find(':');
    if (colon == line.npos || !is_content_length(line.substr(0, colon))) {
      out.text.append(line);
      out.text.append(continuation);
      continue;
    }
    // A value spread over lines holds a line break, which the rules refuse.
    std::optional<std::uint64_t> number;
    if (!continued && line.ends_with("\r\n")) {
      // Takes the bytes between the colon and the final CRLF; size-colon-3 drops the colon and the
      // two line-end bytes. For example "Content-Length: +12 \r\n" gives " +12 ", which is trimmed
      // to "+12" and parsed as 12.
      number = content_length_value(trim_blanks(line.substr(colon + 1, line.size() - colon - 3)));
    }
    // A refused field is dropped together with its folded lines; only the flag records it.
    if (!number) {
      out.length_refused = true;
      continue;
    }
    // Every valid Content-Length is rewritten, duplicates included, but length keeps only the
    // first number.
    if (!out.length) out.length = number;
    out.text.append(line.substr(0, colon + 1));
    out.text.append(std::to_string(*number));
    out.text.append("\r\n");
  }
  return out;
}

// Each byte counts against limit_ before it is stored, so bytes of discarded earlier lines count
// too. With lines_=2 and "a\nb\nc", the buffer is cleared after "a\n", keeps "b\n", and then stops
// with "c" left untaken. It still returns true. In whole mode, nothing is ever cleared.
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
