#pragma once
// One JSON text, checked against RFC 8259 and flattened into a token list that the strict
// reader walks. The text is parsed once by nlohmann's SAX parser; decoders never see a generic
// tree, so repeated keys stay visible and nothing is merged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

struct Token {
  TokenKind kind = TokenKind::Null;
  // String and Key: byte length of the unescaped text. BeginObject and BeginArray: index of the
  // matching end token, so a value can be skipped without walking it.
  std::uint32_t size = 0;
  // Unsigned: the value. String and Key: offset of the unescaped text in the document's store.
  std::uint64_t payload = 0;
};

class Document {
 public:
  // Parses exactly one JSON value with only space, tab, CR and LF around it. Refuses a leading
  // byte-order mark, any NUL byte outside an escape, ill-formed UTF-8, escapes that decode to a
  // lone surrogate, and texts of 4 GiB or more. No detail is kept on failure.
  static std::optional<Document> parse(std::string_view text);

  std::span<const Token> tokens() const { return tokens_; }
  // The unescaped text of a String or Key token.
  std::string_view text(const Token& token) const {
    return std::string_view(strings_).substr(static_cast<std::size_t>(token.payload), token.size);
  }

 private:
  friend class TokenCollector;
  std::vector<Token> tokens_;
  std::string strings_;
};

}  // namespace managed_v3::json
