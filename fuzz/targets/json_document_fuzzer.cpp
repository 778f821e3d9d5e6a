// The strict JSON document under the reader of every protocol record and controller answer,
// against nlohmann's strict SAX parse of the same bytes.
//
// Input: the JSON text itself. The document must accept exactly what nlohmann accepts (with the
// document's own refusals of a byte-order mark and of raw NUL bytes, which nlohmann reads
// differently), give the same tokens in the same order (kinds, unsigned values, unescaped
// texts), skip every container to just past its end token, and keep its tape within the bound
// that makes decoding cost no more memory than its input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "managed_v3/json/document.h"
#include "support/check.h"

namespace {

using fuzz::check;
using managed_v3::json::Document;
using managed_v3::json::Token;
using managed_v3::json::TokenKind;

struct Expected {
  TokenKind kind;
  std::uint64_t number = 0;
  std::string text;
};

// Records what nlohmann reports, in the document's vocabulary.
class Reference {
 public:
  std::vector<Expected> tokens;

  bool null() { return push(TokenKind::Null); }
  bool boolean(bool value) { return push(value ? TokenKind::True : TokenKind::False); }
  bool number_integer(nlohmann::json::number_integer_t) { return push(TokenKind::OtherNumber); }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) {
    tokens.push_back(Expected{TokenKind::Unsigned, value, {}});
    return true;
  }
  bool number_float(nlohmann::json::number_float_t, const std::string&) {
    return push(TokenKind::OtherNumber);
  }
  bool string(std::string& value) {
    tokens.push_back(Expected{TokenKind::String, 0, value});
    return true;
  }
  bool key(std::string& value) {
    tokens.push_back(Expected{TokenKind::Key, 0, value});
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return push(TokenKind::BeginObject); }
  bool end_object() { return push(TokenKind::EndObject); }
  bool start_array(std::size_t) { return push(TokenKind::BeginArray); }
  bool end_array() { return push(TokenKind::EndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

 private:
  bool push(TokenKind kind) {
    tokens.push_back(Expected{kind, 0, {}});
    return true;
  }
};

bool reference_accepts(std::string_view text, Reference& reference) {
  // nlohmann skips a byte-order mark and stops at a NUL byte; the protocol allows neither.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return false;
  try {
    return nlohmann::json::sax_parse(text.begin(), text.end(), &reference,
                                     nlohmann::json::input_format_t::json, /*strict=*/true,
                                     /*ignore_comments=*/false) &&
           !reference.tokens.empty();
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Reference reference;
  const bool expected = reference_accepts(text, reference);
  const auto document = Document::parse(text);
  check(document.has_value() == expected, "the document accepts exactly what nlohmann accepts");
  if (!document) return 0;

  check(document->end() <= Document::tape_bound(size), "the tape stays within its bound");
  std::vector<std::size_t> open;
  std::size_t index = 0;
  std::size_t at = 0;
  for (; at < document->end(); ++index) {
    const Token token = document->token(at);
    check(index < reference.tokens.size(), "no token beyond nlohmann's");
    const Expected& want = reference.tokens[index];
    check(token.kind == want.kind, "the same token kind");
    if (want.kind == TokenKind::Unsigned) check(token.number == want.number, "the same value");
    if (want.kind == TokenKind::String || want.kind == TokenKind::Key) {
      check(token.text == want.text, "the same unescaped text");
    }
    if (token.kind == TokenKind::BeginObject || token.kind == TokenKind::BeginArray) {
      open.push_back(at);
    } else if (token.kind == TokenKind::EndObject || token.kind == TokenKind::EndArray) {
      check(!open.empty(), "an end token closes an open container");
      check(document->value_end(open.back()) == token.next, "a container skips to its end");
      open.pop_back();
    } else {
      check(document->value_end(at) == token.next, "a scalar skips to the next token");
    }
    check(token.next > at, "every token moves forward");
    at = token.next;
  }
  check(at == document->end() && index == reference.tokens.size(), "every token, none more");
  check(open.empty(), "every container is closed");
  return 0;
}
