#include "managed_v3/json/document.h"

#include <cstring>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

namespace managed_v3::json {

// The SAX handler: appends one token per event and links every container's begin token to its
// end token. Returning false from any event stops the parser.
class TokenCollector {
 public:
  explicit TokenCollector(Document& document, std::size_t text_size) : document_(document) {
    // Unescaped text is never longer than its escaped form, so the store never reallocates.
    document_.tokens_.reserve(text_size / 32 + 4);
    document_.strings_.reserve(text_size);
  }

  bool null() { return push(TokenKind::Null); }
  bool boolean(bool value) { return push(value ? TokenKind::True : TokenKind::False); }
  bool number_integer(nlohmann::json::number_integer_t) { return push(TokenKind::OtherNumber); }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) {
    if (!push(TokenKind::Unsigned)) return false;
    document_.tokens_.back().payload = value;
    return true;
  }
  bool number_float(nlohmann::json::number_float_t, const std::string&) {
    return push(TokenKind::OtherNumber);
  }
  bool string(std::string& value) { return push_text(TokenKind::String, value); }
  bool key(std::string& value) { return push_text(TokenKind::Key, value); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(TokenKind::BeginObject); }
  bool end_object() { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) { return open(TokenKind::BeginArray); }
  bool end_array() { return close(TokenKind::EndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

 private:
  bool push(TokenKind kind) {
    document_.tokens_.push_back(Token{kind, 0, 0});
    return true;
  }
  bool push_text(TokenKind kind, const std::string& value) {
    const std::size_t offset = document_.strings_.size();
    document_.strings_.append(value);
    document_.tokens_.push_back(Token{kind, static_cast<std::uint32_t>(value.size()), offset});
    return true;
  }
  bool open(TokenKind kind) {
    open_.push_back(document_.tokens_.size());
    return push(kind);
  }
  bool close(TokenKind kind) {
    if (open_.empty()) return false;
    document_.tokens_[open_.back()].size = static_cast<std::uint32_t>(document_.tokens_.size());
    open_.pop_back();
    return push(kind);
  }

  Document& document_;
  std::vector<std::size_t> open_;
};

std::optional<Document> Document::parse(std::string_view text) {
  // Token indices, string offsets and lengths are 32-bit.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The parser skips a UTF-8 byte-order mark silently; the protocol does not allow one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The parser takes a NUL byte for the end of the input and would accept "{}\0junk"; a raw NUL
  // is never valid JSON anywhere (inside strings it must be escaped).
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return std::nullopt;
  try {
    Document document;
    TokenCollector collector(document, text.size());
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &collector,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false)) {
      return std::nullopt;
    }
    if (document.tokens_.empty()) return std::nullopt;
    return document;
  } catch (...) {
    // Out of memory, or anything the parser might throw: the text is simply not accepted.
    return std::nullopt;
  }
}

}  // namespace managed_v3::json
