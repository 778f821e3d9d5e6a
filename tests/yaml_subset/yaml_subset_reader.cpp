/*
 * Turns the emitter's YAML subset into a YamlNode tree in three passes: every code point is
 * checked as UTF-8 and against the allowed raw set, the text is split into lines (a final line
 * feed is required), and then a recursive descent walks the lines by indentation column. All
 * Parser methods share the line cursor `line_` and the message `error_`. The first refusal records
 * its reason and a 1-based line number, and the failure then unwinds as nullopt or false up to
 * `parse`. `describe_to` prints a tree on one line for failure reports.
 */
#include "tests/yaml_subset/yaml_subset_reader.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace yaml_subset {
namespace {

// The raw characters this reader lets stand in a document: YAML's printable set without the
// characters some YAML version reads as a line break (U+0085, U+2028, U+2029) or as a byte order
// mark, and without tab and carriage return, which the emitter never writes raw.
bool is_allowed_raw(char32_t c) {
  if (c == 0x0A) return true;
  if (c >= 0x20 && c <= 0x7E) return true;
  // U+0085 and the other C1 controls lie between 0x7E and 0xA0, so they match no range and reach
  // the final test, which is false.
  if (c >= 0xA0 && c <= 0xD7FF) return c != 0x2028 && c != 0x2029;
  if (c >= 0xE000 && c <= 0xFFFD) return c != 0xFEFF;
  return c >= 0x10000 && c <= 0x10FFFF;
}

// Lets the special-word check below refuse keys such as "Yes" or "NULL" as well as their
// lower-case forms.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A negative result means "not a hexadecimal digit", and the escape parser refuses on it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // `error` is written only when parsing fails, and only if the caller passed a place for it.
  std::optional<YamlNode> parse(std::string* error) {
    auto root = parse_document();
    if (!root && error != nullptr) *error = error_;
    return root;
  }

 private:
  std::optional<YamlNode> parse_document() {
    if (!check_characters()) return std::nullopt;
    if (!split_lines()) return std::nullopt;
    // A document that is exactly "{}\n" gives the default node, an empty mapping. This is the only
    // empty root accepted, because a block mapping needs at least one entry.
    if (lines_.size() == 1 && lines_[0] == "{}") return YamlNode{};
    auto root = parse_mapping(0, std::nullopt);
    if (!root) return std::nullopt;
    if (line_ != lines_.size()) return refuse("content after the root mapping");
    return root;
  }

  bool check_characters() {
    for (std::size_t pos = 0; pos < text_.size();) {
      const auto decoded = common::decode_utf8_at(text_, pos);
      if (!decoded) return refuse_bool("malformed UTF-8");
      if (!is_allowed_raw(decoded->code_point)) {
        return refuse_bool("a raw character YAML refuses");
      }
      pos += decoded->length;
    }
    return true;
  }

  bool split_lines() {
    // Because the text ends in '\n', `find` always succeeds and the last line stops just before
    // it. For example, "a: 1\n" gives the single line "a: 1", and a blank line becomes an empty
    // view.
    if (text_.empty() || text_.back() != '\n') return refuse_bool("no final line feed");
    std::size_t start = 0;
    while (start < text_.size()) {
      const std::size_t end = text_.find('\n', start);
      lines_.push_back(text_.substr(start, end - start));
      start = end + 1;
    }
    return true;
  }

  // Only spaces count; a tab has already been refused by check_characters.
  static std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
  }

  // A block mapping whose keys stand at `column`. `first` is the rest of the current line when
  // the mapping starts there, after a sequence item's "- ".
  std::optional<YamlNode> parse_mapping(std::size_t column, std::optional<std::string_view> first) {
    YamlNode node;
    node.kind = YamlNode::Kind::mapping;
    // For a sequence item such as "- name: x" with its dash at column 2, the first entry comes
    // from this line, and the following entries must stand at column 4.
    if (first && !parse_entry(*first, column, node)) return std::nullopt;
    while (line_ < lines_.size()) {
      const std::string_view line = lines_[line_];
      const std::size_t indent = indent_of(line);
      // A line indented less than `column` belongs to an enclosing level, so it ends this mapping.
      // A deeper line cannot be legal here, because the previous entry's nested block would
      // already have taken it.
      if (indent < column) break;
      if (indent > column) return refuse("a mapping entry indented too far");
      if (!parse_entry(line.substr(column), column, node)) return std::nullopt;
    }
    if (node.entries.empty()) return refuse("an empty block mapping");
    return node;
  }

  // One "key: value" entry; a value that is a nested block continues on the following lines.
  bool parse_entry(std::string_view rest, std::size_t column, YamlNode& mapping) {
    std::string key;
    std::size_t used = 0;
    if (!parse_key(rest, key, used)) return false;
    // The colon must follow the key directly, so "a : 1" is refused.
    if (used >= rest.size() || rest[used] != ':') return refuse_bool("a key without ':'");
    // Keys are compared after unquoting, so a plain a and a quoted "a" count as the same key.
    for (const auto& entry : mapping.entries) {
      if (entry.first == key) return refuse_bool("a repeated key");
    }
    rest.remove_prefix(used + 1);
    // The cursor moves first: an inline value uses the rest of this line, and a nested block
    // begins on the next one.
    ++line_;
    if (rest.empty()) {
      auto value = parse_nested_block(column + 2);
      if (!value) return false;
      mapping.entries.emplace_back(std::move(key), std::move(*value));
      return true;
    }
    // "a:b" gets here with rest "b" and is refused.
    if (rest.front() != ' ') return refuse_bool("no space after ':'");
    auto value = parse_inline_value(rest.substr(1));
    if (!value) return false;
    mapping.entries.emplace_back(std::move(key), std::move(*value));
    return true;
  }

  // The block under "key:", which must start on the next line at exactly `column`.
  std::optional<YamlNode> parse_nested_block(std::size_t column) {
    if (line_ >= lines_.size()) return refuse("a key without a value");
    const std::string_view line = lines_[line_];
    // For example, "a:\n   - x" puts its dash at indent 3 where 2 is required, and is refused.
    if (indent_of(line) != column) return refuse("a nested block not indented by two");
    if (line.substr(column).starts_with("-")) return parse_sequence(column);
    return parse_mapping(column, std::nullopt);
  }

  // A block sequence whose dashes stand at `column`.
  std::optional<YamlNode> parse_sequence(std::size_t column) {
    YamlNode node;
    node.kind = YamlNode::Kind::sequence;
    while (line_ < lines_.size()) {
      const std::string_view line = lines_[line_];
      const std::size_t indent = indent_of(line);
      if (indent < column) break;
      if (indent > column) return refuse("a sequence item indented too far");
      const std::string_view rest = line.substr(column);
      if (!rest.starts_with("- ")) {
        return refuse(rest.starts_with("-") ? "an item without a space after '-'"
                                            : "a mapping entry among sequence items");
      }
      // Content after "- " starts two columns past the dash, which is where the item's mapping
      // keys must line up.
      auto item = parse_item(rest.substr(2), column + 2);
      if (!item) return std::nullopt;
      node.items.push_back(std::move(*item));
    }
    if (node.items.empty()) return refuse("an empty block sequence");
    return node;
  }

  // What follows "- ": a mapping that starts on this line, or one inline value.
  std::optional<YamlNode> parse_item(std::string_view rest, std::size_t column) {
    std::string key;
    std::size_t used = 0;
    // This tries the text as a key first. If it is not followed by ':', the error saved before the
    // attempt is restored, so the failed attempt leaves no message. For example, `- "c"` is read
    // as a quoted key that has no colon, and then as the inline text c. `- yes: 1` fails as a key
    // and is then refused as a plain value.
    const bool looks_like_key = !rest.empty() && (rest.front() == '"' || is_word_start(rest[0]));
    if (looks_like_key) {
      std::string ignored_error = error_;
      if (parse_key(rest, key, used) && used < rest.size() && rest[used] == ':') {
        // `rest` is passed whole, so parse_mapping reads the key again as its first entry.
        return parse_mapping(column, rest);
      }
      error_ = ignored_error;
    }
    ++line_;
    return parse_inline_value(rest);
  }

  static bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

  // A plain word or a double-quoted text; `used` is the number of bytes taken.
  bool parse_key(std::string_view rest, std::string& key, std::size_t& used) {
    // A quoted key may contain anything, including words like yes or a colon followed by a space.
    if (!rest.empty() && rest.front() == '"') {
      if (!parse_double_quoted(rest, key, used)) return false;
    } else {
      std::size_t n = 0;
      if (rest.empty() || !is_word_start(rest[0])) return refuse_bool("a key that is no word");
      while (n < rest.size() &&
             (std::isalnum(static_cast<unsigned char>(rest[n])) != 0 || rest[n] == '-')) {
        ++n;
      }
      key.assign(rest.substr(0, n));
      // A plain key that YAML 1.1 would read as a boolean or null is refused whatever its case;
      // such text needs a quoted key.
      static constexpr std::array<std::string_view, 9> kSpecialWords = {
          "y", "n", "yes", "no", "on", "off", "true", "false", "null"};
      for (auto word : kSpecialWords) {
        if (equals_ignoring_ascii_case(key, word)) return refuse_bool("a plain key YAML retypes");
      }
      used = n;
    }
    // Implicit keys are limited to 1024 characters.
    std::size_t characters = 0;
    // This counts characters over the key's source bytes, including quotes and escapes for a
    // quoted key, by skipping UTF-8 continuation bytes (10xxxxxx).
    for (const char c : rest.substr(0, used)) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    }
    if (characters > 1024) return refuse_bool("an implicit key beyond 1024 characters");
    return true;
  }

  // A value that must fill the rest of the line.
  std::optional<YamlNode> parse_inline_value(std::string_view rest) {
    YamlNode node;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t used = 0;
      node.kind = YamlNode::Kind::text;
      if (!parse_double_quoted(rest, node.text, used)) return std::nullopt;
      if (used != rest.size()) return refuse("text after a quoted value");
      return node;
    }
    // '' is the only single-quoted form the reader accepts, and it means the empty text.
    if (rest == "''") {
      node.kind = YamlNode::Kind::text;
      return node;
    }
    if (rest == "{}") {
      node.kind = YamlNode::Kind::mapping;
      return node;
    }
    if (rest == "[]") {
      node.kind = YamlNode::Kind::sequence;
      return node;
    }
    if (rest == "true" || rest == "false") {
      node.kind = YamlNode::Kind::boolean;
      node.boolean = rest == "true";
      return node;
    }
    // Only "0" or a digit string starting 1–9 of at most 20 digits becomes an integer. "01"
    // matches neither and falls through to the refusal at the end.
    if (!rest.empty() && rest.size() <= 20 && (rest == "0" || (rest[0] >= '1' && rest[0] <= '9'))) {
      std::uint64_t value = 0;
      for (const char c : rest) {
        if (c < '0' || c > '9') return refuse("a plain value that is no integer");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value*10+digit stays within 64 bits exactly when value ≤ (MAX−digit)/10. For example,
        // 18446744073709551615 passes, while ...616 fails because 1844674407370955161 exceeds
        // 1844674407370955160.
        if (value > (UINT64_MAX - digit) / 10) return refuse("an integer beyond 64 bits");
        value = value * 10 + digit;
      }
      node.kind = YamlNode::Kind::integer;
      node.integer = value;
      return node;
    }
    return refuse("a plain value outside the emitter's forms");
  }

  bool parse_double_quoted(std::string_view rest, std::string& out, std::size_t& used) {
    out.clear();
    // Scanning starts past the opening quote, and `used` ends just past the closing one. Unescaped
    // bytes are copied one at a time, so multibyte UTF-8 passes through unchanged.
    std::size_t i = 1;
    while (i < rest.size()) {
      const char c = rest[i];
      if (c == '"') {
        used = i + 1;
        return true;
      }
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= rest.size()) return refuse_bool("an escape at the end of a line");
      const char e = rest[i + 1];
      i += 2;
      std::size_t hex_digits = 0;
      switch (e) {
        case '0':
          out += '\0';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'v':
          out += '\v';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case 'e':
          out += '\x1B';
          break;
        case ' ':
          out += ' ';
          break;
        case '"':
          out += '"';
          break;
        case '/':
          out += '/';
          break;
        case '\\':
          out += '\\';
          break;
        case 'N':
          common::append_utf8(out, 0x85);
          break;
        case '_':
          common::append_utf8(out, 0xA0);
          break;
        case 'L':
          common::append_utf8(out, 0x2028);
          break;
        case 'P':
          common::append_utf8(out, 0x2029);
          break;
        case 'x':
          hex_digits = 2;
          break;
        case 'u':
          hex_digits = 4;
          break;
        case 'U':
          hex_digits = 8;
          break;
        default:
          return refuse_bool("an unknown escape");
      }
      if (hex_digits == 0) continue;
      if (rest.size() - i < hex_digits) return refuse_bool("a short hexadecimal escape");
      char32_t value = 0;
      for (std::size_t k = 0; k < hex_digits; ++k) {
        const int digit = hex_value(rest[i + k]);
        if (digit < 0) return refuse_bool("a bad hexadecimal escape");
        value = (value << 4) | static_cast<char32_t>(digit);
      }
      i += hex_digits;
      // Surrogate halves and values above U+10FFFF are not characters, so they cannot be encoded
      // as UTF-8.
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return refuse_bool("an escape of no character");
      }
      common::append_utf8(out, value);
    }
    // The closing quote must come before the end of the line, because lines are split at '\n'
    // first.
    return refuse_bool("a quoted text not closed on its line");
  }

  std::nullopt_t refuse(const char* what) {
    error_ = std::string(what) + " (line " + std::to_string(line_ + 1) + ")";
    return std::nullopt;
  }
  bool refuse_bool(const char* what) {
    refuse(what);
    return false;
  }

  std::string_view text_;
  std::vector<std::string_view> lines_;
  std::size_t line_ = 0;
  std::string error_;
};

// In texts, control bytes, DEL, the double quote and the backslash are printed as \xHH, so a
// report stays on one line and stays unambiguous; bytes of 0x80 and above are copied as they are.
// Keys are printed raw.
void describe_to(const YamlNode& node, std::string& out) {
  switch (node.kind) {
    case YamlNode::Kind::text:
      out += '"';
      for (const char c : node.text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
      }
      out += '"';
      return;
    case YamlNode::Kind::integer:
      out += std::to_string(node.integer);
      return;
    case YamlNode::Kind::boolean:
      out += node.boolean ? "true" : "false";
      return;
    case YamlNode::Kind::mapping:
      out += '{';
      for (std::size_t i = 0; i < node.entries.size(); ++i) {
        if (i != 0) out += ", ";
        out += node.entries[i].first;
        out += ": ";
        describe_to(node.entries[i].second, out);
      }
      out += '}';
      return;
    case YamlNode::Kind::sequence:
      out += '[';
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i != 0) out += ", ";
        describe_to(node.items[i], out);
      }
      out += ']';
      return;
  }
}

}  // namespace

// Each call builds its own Parser, so no cursor or error is carried over between calls.
std::optional<YamlNode> read_yaml_subset(std::string_view text, std::string* error) {
  return Parser(text).parse(error);
}

// This uses the same decoder as check_characters but skips the raw-character rule, so tabs and
// control characters count as valid here.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = common::decode_utf8_at(text, pos);
    if (!decoded) return false;
    pos += decoded->length;
  }
  return true;
}

std::string describe(const YamlNode& node) {
  std::string out;
  describe_to(node, out);
  return out;
}

}  // namespace yaml_subset
