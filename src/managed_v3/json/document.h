#pragma once
// One JSON text, checked against RFC 8259 and flattened into a compact token tape that the
// strict reader walks. Decoders never see a generic tree, so repeated keys stay visible and
// nothing is merged.
//
// The tape is what bounds a decode's memory by its input: every token takes at most the bytes of
// its own text (a string's unescaped text, a number's value, one byte for a bracket or a
// literal), so the tape is hardly ever larger than the text (tape_bound). A
// container is skipped by walking its tokens; only a container whose own tokens (those not inside
// a skipped-over big child) fill at least kIndexedContainer bytes gets an entry in a small index
// of container ends, so no skip walks more than that many bytes and the index stays below a
// sixteenth of the tape. The parser keeps one small record per open container; callers bound the
// depth first (policy::check_json_nesting).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace managed_v3::json {

enum class TokenKind : std::uint8_t {
  Null,
  False,
  True,
  // A plain non-negative integer literal that fits 64 bits (no sign, fraction or exponent).
  Unsigned,
  // Any other number: negative (also "-0"), with fraction or exponent, or beyond 64 bits.
  OtherNumber,
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
};

// One token read from the tape.
struct Token {
  TokenKind kind = TokenKind::Null;
  // Unsigned: the value.
  std::uint64_t number = 0;
  // String and Key: the unescaped text, valid as long as the document.
  std::string_view text;
  // The position of the next token (for a container's begin token: its first member).
  std::size_t next = 0;
};

class Document {
 public:
  // Containers whose own tokens fill at least this many tape bytes have their end indexed.
  static constexpr std::size_t kIndexedContainer = 256;

  // Parses exactly one JSON value with only space, tab, CR and LF around it. Refuses a leading
  // byte-order mark, any NUL byte outside an escape, ill-formed UTF-8, escapes that decode to a
  // lone surrogate, numbers that a double cannot hold (beyond its largest finite value), and
  // texts of 4 GiB or more. No detail is kept on failure.
  static std::optional<Document> parse(std::string_view text);

  // The most tape bytes a text of `text_size` bytes can take. Each token takes at most the bytes
  // of its own text, except that a string of 256 bytes or more takes one to three more for its
  // length; but a string followed by a comma or a colon has that byte to spare, and so has one
  // string per comma behind a container that ends with it. Only strings of 64 KiB or more, and
  // one string besides, can take more than the text.
  static constexpr std::size_t tape_bound(std::size_t text_size) {
    return text_size + text_size / 32768 + 16;
  }

  // Positions are offsets into the tape: the first token is at 0, `end()` is past the last.
  std::size_t end() const { return tape_.size(); }
  // The token at a position before end().
  Token token(std::size_t at) const;
  // The position just past the value that starts at `at` (a whole container for a begin token).
  std::size_t value_end(std::size_t at) const;

 private:
  friend class Parser;
  struct IndexedEnd {
    std::size_t begin;
    std::size_t end;
  };
  std::size_t indexed_end(std::size_t begin) const;

  std::vector<std::uint8_t> tape_;
  // Sorted by begin.
  std::vector<IndexedEnd> ends_;
};

}  // namespace managed_v3::json
