/*
 * Splits the text into lines, records each one's leading-space count and trimmed content, and then
 * parses them with a cursor that only moves forward. parse_block picks a sequence or a mapping by
 * whether the line at the cursor starts with "- ". Entries whose value continues on following
 * lines recurse through parse_value. Scalars go through read_scalar, which knows "[]" and "{}",
 * quoted scalars with escapes via read_quoted, and plain scalars with a trailing " #" comment cut
 * off. Any helper that returns false refuses the whole document, and so do lines left over after
 * the root block.
 */
#include "yaml_reader.h"

#include <cstdint>

#include "common/utf8.h"

namespace fake_core {
namespace {

// indent counts leading spaces only; content has already been trimmed of spaces, tabs and a
// trailing '\r'.
struct Line {
  std::size_t indent = 0;
  std::string content;
};

// Shifts in four bits per digit, most significant first, so "e9" gives 0xE9. A character that is
// not a hex digit of either case fails.
bool hex_value(std::string_view digits, std::uint32_t& out) {
  out = 0;
  for (const char c : digits) {
    out <<= 4;
    if (c >= '0' && c <= '9')
      out |= c - '0';
    else if (c >= 'a' && c <= 'f')
      out |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      out |= c - 'A' + 10;
    else
      return false;
  }
  return true;
}

// Reads a quoted scalar at the start of `text`; `used` is the number of bytes it took.
bool read_quoted(std::string_view text, std::string& out, std::size_t& used) {
  // Callers pass text that starts with the quote. In single quotes the only escape is a doubled
  // quote and a backslash is literal; in double quotes a backslash starts an escape.
  const char quote = text[0];
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        // A doubled quote stands for one quote, so 'it''s' reads as it's.
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          out.push_back('\'');
          i += 2;
          continue;
        }
        // used counts both quotes, so 'ab' gives 4 and the caller reads on from there.
        used = i + 1;
        return true;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      used = i + 1;
      return true;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash as the last byte leaves the escape unfinished.
    if (i + 1 >= text.size()) return false;
    const char e = text[i + 1];
    // i now points past the escape letter, so the hex digits below are read from right after it.
    i += 2;
    std::size_t hex_digits = 0;
    switch (e) {
      case '0':
        out.push_back('\0');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
      case '\t':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'e':
        out.push_back('\x1B');
        break;
      case ' ':
        out.push_back(' ');
        break;
      case '"':
        out.push_back('"');
        break;
      case '/':
        out.push_back('/');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'N':
        // These four letters give U+0085, U+00A0, U+2028 and U+2029, appended in UTF-8 form.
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
        // An unknown escape such as \q refuses the scalar, and with it the document.
        return false;
    }
    if (hex_digits > 0) {
      std::uint32_t cp = 0;
      if (i + hex_digits > text.size() || !hex_value(text.substr(i, hex_digits), cp)) return false;
      common::append_utf8(out, cp);
      i += hex_digits;
    }
  }
  // The text ended before a closing quote, as in "open.
  return false;
}

// Also drops a trailing '\r' so CRLF content compares equal.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A scalar value (the rest of a line after "key:" or "- ").
bool read_scalar(std::string_view text, YamlNode& out) {
  text = trim(text);
  // Only the exact empty forms are collections; "[a]" falls through and becomes the plain scalar
  // "[a]".
  if (text == "[]") {
    out.kind = YamlNode::Kind::Sequence;
    return true;
  }
  if (text == "{}") {
    out.kind = YamlNode::Kind::Mapping;
    return true;
  }
  out.kind = YamlNode::Kind::Scalar;
  if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
    std::size_t used = 0;
    if (!read_quoted(text, out.scalar, used)) return false;
    const auto rest = trim(text.substr(used));
    // After the closing quote only blanks or a comment may follow, so "a" b is refused.
    return rest.empty() || rest[0] == '#';
  }
  // A comment starts only at a space followed by '#', so a#b stays whole; npos keeps the whole
  // text.
  const auto comment = text.find(" #");
  out.scalar = std::string(trim(text.substr(0, comment)));
  return true;
}

// Splits "key: rest" (the key plain or quoted); false when the line is no mapping entry.
bool split_entry(std::string_view content, std::string& key, std::string_view& rest) {
  std::size_t after_key = 0;
  if (!content.empty() && (content[0] == '"' || content[0] == '\'')) {
    std::size_t used = 0;
    if (!read_quoted(content, key, used)) return false;
    after_key = used;
    // A quoted key must be followed directly by ':', with no space in between.
    if (after_key >= content.size() || content[after_key] != ':') return false;
  } else {
    std::size_t colon = content.find(": ");
    if (colon == std::string_view::npos) {
      if (content.empty() || content.back() != ':') return false;
      colon = content.size() - 1;
    }
    key = std::string(content.substr(0, colon));
    after_key = colon;
  }
  // rest keeps its leading space; read_scalar and parse_value trim it.
  rest = content.substr(after_key + 1);
  return true;
}

// "-1" is not an item: a dash must stand alone or be followed by a space.
bool is_item(const Line& line) {
  return line.content == "-" || line.content.rfind("- ", 0) == 0;
}

class Parser {
 public:
  explicit Parser(std::vector<Line> lines) : lines_(std::move(lines)) {}

  bool parse_block(std::size_t indent, YamlNode& out) {
    // The block must start exactly at the given indent.
    if (pos_ >= lines_.size() || lines_[pos_].indent != indent) return false;
    return is_item(lines_[pos_]) ? parse_sequence(indent, out) : parse_mapping(indent, out);
  }

  bool done() const { return pos_ == lines_.size(); }

 private:
  bool parse_value(std::size_t indent, std::string_view rest, YamlNode& out) {
    // A non-blank rest is an inline scalar. Otherwise the value comes from the following lines, or
    // is an empty scalar when there are none.
    if (!trim(rest).empty()) {
      ++pos_;
      return read_scalar(rest, out);
    }
    ++pos_;
    if (pos_ >= lines_.size()) {
      out.kind = YamlNode::Kind::Scalar;
      return true;
    }
    const Line& next = lines_[pos_];
    // Deeper lines form the value at whatever indent they start, two columns or four.
    if (next.indent > indent) return parse_block(next.indent, out);
    // A sequence may sit at the same indent as its key.
    if (next.indent == indent && is_item(next)) return parse_sequence(indent, out);
    // A sibling key or a shallower line follows, so the key's value is the empty scalar.
    out.kind = YamlNode::Kind::Scalar;
    return true;
  }

  bool parse_mapping(std::size_t indent, YamlNode& out) {
    out.kind = YamlNode::Kind::Mapping;
    while (pos_ < lines_.size() && lines_[pos_].indent == indent && !is_item(lines_[pos_])) {
      std::string key;
      std::string_view rest;
      const std::string content = lines_[pos_].content;
      if (!split_entry(content, key, rest)) return false;
      YamlNode value;
      if (!parse_value(indent, rest, value)) return false;
      out.mapping.emplace_back(std::move(key), std::move(value));
    }
    // A mapping may end only at the end of the lines, at a shallower line, or at a same-indent
    // item. A deeper line left over, as in "a: 1" followed by "  b: 2", refuses the document.
    return pos_ >= lines_.size() || lines_[pos_].indent < indent ||
           (is_item(lines_[pos_]) && lines_[pos_].indent == indent);
  }

  bool parse_sequence(std::size_t indent, YamlNode& out) {
    out.kind = YamlNode::Kind::Sequence;
    while (pos_ < lines_.size() && lines_[pos_].indent == indent && is_item(lines_[pos_])) {
      Line& line = lines_[pos_];
      // A bare "-" leaves the item empty.
      const std::string item = line.content.size() > 2 ? line.content.substr(2) : std::string();
      const std::string_view trimmed = trim(item);
      YamlNode value;
      if (trimmed.empty()) {
        ++pos_;
        // A bare "-" needs its value as a deeper block on the next line; anything else fails.
        if (pos_ >= lines_.size() || lines_[pos_].indent <= indent) return false;
        if (!parse_block(lines_[pos_].indent, value)) return false;
      } else if (is_mapping_item(trimmed)) {
        // "- key: value": a mapping whose lines sit two columns further in.
        line.indent = indent + 2;
        // The line is rewritten in place: "- name: c" at indent 2 becomes "name: c" at indent 4,
        // so it joins the "reality-opts:" line below it at 4 in one mapping.
        line.content = std::string(trimmed);
        if (!parse_mapping(indent + 2, value)) return false;
      } else {
        ++pos_;
        // A plain or quoted item takes exactly one line.
        if (!read_scalar(trimmed, value)) return false;
      }
      out.sequence.push_back(std::move(value));
    }
    // The first line that is not an item at this indent ends the sequence, and the caller judges
    // that line.
    return true;
  }

  // "- key: value" rather than "- scalar".
  static bool is_mapping_item(std::string_view item) {
    // A quoted item is an entry only if ':' follows the closing quote directly, so "any:53" in
    // quotes stays a scalar.
    if (item[0] == '"' || item[0] == '\'') {
      std::string scratch;
      std::size_t used = 0;
      return read_quoted(item, scratch, used) && used < item.size() && item[used] == ':';
    }
    if (item == "[]" || item == "{}") return false;
    // Callers pass a non-empty trimmed item, so back() is valid.
    return item.find(": ") != std::string_view::npos || item.back() == ':';
  }

  // An owned copy, since parse_sequence rewrites item lines.
  std::vector<Line> lines_;
  // Index of the next unread line; it only ever grows.
  std::size_t pos_ = 0;
};

}  // namespace

const YamlNode* YamlNode::find(std::string_view key) const {
  // Linear search; with duplicate keys the first wins. A node that is not a mapping has none, so
  // the result is null.
  for (const auto& [k, v] : mapping)
    if (k == key) return &v;
  return nullptr;
}

std::optional<std::string> YamlNode::text(std::string_view key) const {
  const YamlNode* node = find(key);
  // A key written with no value gives an empty string; "[]" or "{}" give none, being no scalar.
  if (!node || node->kind != Kind::Scalar) return std::nullopt;
  return node->scalar;
}

std::optional<YamlNode> parse_yaml(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  // The <= keeps the last segment when the text does not end in a newline.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    const std::string_view content = trim(raw.substr(indent));
    // Blank lines, lines starting with '#' and "---" are dropped before parsing.
    if (!content.empty() && content[0] != '#' && content != "---")
      lines.push_back(Line{indent, std::string(content)});
    if (end == text.size()) break;
    start = end + 1;
  }
  YamlNode root;
  // An empty or comment-only document is an empty scalar root.
  if (lines.empty()) return root;
  Parser parser(std::move(lines));
  // The root must start at indent 0 and use every line.
  if (!parser.parse_block(0, root) || !parser.done()) return std::nullopt;
  return root;
}

}  // namespace fake_core
