#pragma once
// The checks of one controller exchange that need no HTTP layer: the request target, the
// authorization value, the answer's Content-Length and the collection of the answer body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace managed_v3::controller {

// At most this many header fields in an answer, and a head that fits this buffer.
inline constexpr std::size_t kMaxAnswerFields = 32;
inline constexpr std::size_t kAnswerHeadBuffer = 16384;

// A request target in origin form: "/" then visible ASCII, no fragment.
bool is_origin_form(std::string_view target);

// A header value may hold tabs and bytes from 0x20 up, except 0x7F.
bool is_header_value(std::string_view value);

// Content-Length as sent: non-empty, visible ASCII or tabs, an unsigned decimal (one leading "+"
// tolerated) that fits in 64 bits. Its number, or nullopt.
std::optional<std::uint64_t> content_length_value(std::string_view value);
// The same, and the number is at most `limit`.
bool content_length_within(std::string_view value, std::uint64_t limit);

// An answer head (status line to blank line) made ready for the HTTP layer. That layer checks
// Content-Length as it parses the head, before the status is known, and without the leading "+"
// that these rules tolerate; yet the status decides first. So each Content-Length value that
// passes content_length_value reaches it as plain digits, and one that fails is left out of the
// head and remembered here. Nothing else in the head changes.
struct AnswerHead {
  std::string text;
  // A Content-Length value failed the rules.
  bool length_refused = false;
  // The first Content-Length value's number.
  std::optional<std::uint64_t> length;
};
AnswerHead prepare_answer_head(std::string_view head);

// Collects an answer body within a byte limit, whole or up to the n-th line.
class BodyCollector {
 public:
  BodyCollector(std::uint64_t limit, std::uint32_t lines) : limit_(limit), lines_(lines) {}

  // Takes the next data bytes. False when the count went past the limit; bytes after the wanted
  // line are left untaken.
  bool take(std::string_view data);
  // With line mode: the wanted line has arrived.
  bool line_complete() const { return lines_ > 0 && seen_ == lines_; }
  // The result once the body has ended (whole mode) or the line has arrived (line mode).
  bool result_ready(bool body_ended) const { return lines_ == 0 ? body_ended : line_complete(); }
  std::string take_result() { return std::move(collected_); }

 private:
  std::uint64_t limit_;
  std::uint32_t lines_;
  std::uint64_t count_ = 0;
  std::uint32_t seen_ = 0;
  std::string collected_;
};

}  // namespace managed_v3::controller
