/*
 * Emits block YAML through a stack of frames, one for each open mapping or sequence, starting with
 * the root mapping that the constructor pushes. Each call checks that the innermost frame has the
 * kind it expects; if not, it marks the writer failed instead of throwing, so errors surface only
 * when finish() returns nothing. Keys are written plain when that is safe, while texts always go
 * through quote(). An empty container is patched to {} or [] when it closes.
 */
#include "managed_v3/policy/yaml_writer.h"

#include <array>
#include <cctype>

#include "common/utf8.h"

namespace managed_v3::policy {
namespace {

void append_hex_escape(std::string& out, char prefix, char32_t value, int digits) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The escape for a character that must not appear raw inside a double-quoted scalar, or nothing
// when the character may be copied as it is.
bool append_escape(std::string& out, char32_t c) {
  switch (c) {
    case U'"':
      out += "\\\"";
      return true;
    case U'\\':
      out += "\\\\";
      return true;
    case 0x00:
      out += "\\0";
      return true;
    case 0x07:
      out += "\\a";
      return true;
    case 0x08:
      out += "\\b";
      return true;
    case 0x09:
      out += "\\t";
      return true;
    case 0x0A:
      out += "\\n";
      return true;
    case 0x0B:
      out += "\\v";
      return true;
    case 0x0C:
      out += "\\f";
      return true;
    case 0x0D:
      out += "\\r";
      return true;
    case 0x1B:
      out += "\\e";
      return true;
    case 0x85:
      out += "\\N";
      return true;
    case 0x2028:
      out += "\\L";
      return true;
    case 0x2029:
      out += "\\P";
      return true;
    case 0xFEFF:
    case 0xFFFE:
    case 0xFFFF:
      append_hex_escape(out, 'u', c, 4);
      return true;
    default:
      break;
  }
  // Other C0 controls, DEL and the C1 controls are not printable in YAML.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    append_hex_escape(out, 'x', c, 2);
    return true;
  }
  return false;
}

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

// A key is written plain only when it is a simple word that no YAML version reads as anything
// but that text; every other key is quoted like a value.
bool is_plain_key(std::string_view key) {
  // A key must start with a letter, so "1st" and "-x" are quoted.
  if (key.empty() || !std::isalpha(static_cast<unsigned char>(key.front()))) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  static constexpr std::array<std::string_view, 9> kSpecialWords = {
      "y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  for (auto word : kSpecialWords) {
    // The match ignores case, so "Yes" and "NULL" are quoted as well.
    if (equals_ignoring_ascii_case(key, word)) return false;
  }
  return true;
}

}  // namespace

YamlWriter::YamlWriter() {
  // The root mapping, at indent 0. end() never pops it; only finish() checks it.
  frames_.push_back(Frame{Kind::mapping, 0});
}

std::optional<std::string> YamlWriter::quote(std::string_view value) {
  // An empty text becomes '' so that it is not read as null.
  if (value.empty()) return std::string("''");
  std::string out = "\"";
  for (std::size_t pos = 0; pos < value.size();) {
    const auto decoded = common::decode_utf8_at(value, pos);
    // Invalid UTF-8 makes the whole text unquotable, and write_scalar_text then marks the writer
    // failed.
    if (!decoded) return std::nullopt;
    const auto [c, length] = *decoded;
    // A character that needs no escape is copied as its original UTF-8 bytes.
    if (!append_escape(out, c)) out.append(value.substr(pos, length));
    pos += length;
  }
  out += '"';
  return out;
}

YamlWriter::Frame* YamlWriter::current(Kind kind) {
  // A call on the wrong kind of frame, such as item_text inside a mapping, marks the writer failed
  // and writes nothing.
  if (frames_.empty() || frames_.back().kind != kind) {
    failed_ = true;
    return nullptr;
  }
  return &frames_.back();
}

void YamlWriter::write_scalar_text(std::string_view value) {
  auto quoted = quote(value);
  if (!quoted) {
    failed_ = true;
    return;
  }
  out_ += *quoted;
}

void YamlWriter::write_key(std::string_view key) {
  if (is_plain_key(key)) {
    out_ += key;
  } else {
    write_scalar_text(key);
  }
  out_ += ':';
}

void YamlWriter::start_entry(std::string_view key) {
  Frame* frame = current(Kind::mapping);
  if (frame == nullptr) return;
  // The first key of an item mapping goes on the dash line. With indent 4 this writes "  - key:",
  // so the key lands in column 4, where the item's later keys align.
  if (frame->dash_pending) {
    out_.append(frame->indent - 2, ' ');
    out_ += "- ";
    frame->dash_pending = false;
  } else {
    out_.append(frame->indent, ' ');
  }
  // Counted so that end() and finish() can tell when a container is empty.
  ++frame->entries;
  write_key(key);
}

void YamlWriter::text(std::string_view key, std::string_view value) {
  start_entry(key);
  out_ += ' ';
  write_scalar_text(value);
  out_ += '\n';
}

void YamlWriter::integer(std::string_view key, std::uint64_t value) {
  start_entry(key);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

void YamlWriter::boolean(std::string_view key, bool value) {
  start_entry(key);
  out_ += value ? " true\n" : " false\n";
}

void YamlWriter::begin_mapping(std::string_view key) {
  // The parent's indent is read before start_entry; the child is indented two further.
  const std::size_t indent = frames_.empty() ? 0 : frames_.back().indent;
  start_entry(key);
  out_ += '\n';
  frames_.push_back(Frame{Kind::mapping, indent + 2});
}

void YamlWriter::begin_sequence(std::string_view key) {
  const std::size_t indent = frames_.empty() ? 0 : frames_.back().indent;
  start_entry(key);
  out_ += '\n';
  frames_.push_back(Frame{Kind::sequence, indent + 2});
}

void YamlWriter::item_text(std::string_view value) {
  Frame* frame = current(Kind::sequence);
  if (frame == nullptr) return;
  ++frame->entries;
  out_.append(frame->indent, ' ');
  out_ += "- ";
  write_scalar_text(value);
  out_ += '\n';
}

void YamlWriter::begin_item_mapping() {
  Frame* frame = current(Kind::sequence);
  if (frame == nullptr) return;
  ++frame->entries;
  // Indented two past the dash, with dash_pending set so the first key writes "- " itself. Nothing
  // is written yet.
  frames_.push_back(Frame{Kind::mapping, frame->indent + 2, 0, true});
}

void YamlWriter::end() {
  // The root mapping is closed by finish() only.
  if (frames_.size() <= 1) {
    failed_ = true;
    return;
  }
  const Frame frame = frames_.back();
  frames_.pop_back();
  // A container with entries needs no closing text in block style.
  if (frame.entries != 0) return;
  // Nothing was written inside: the header line "key:" (or a pending "- ") would read as null.
  const std::string_view empty = frame.kind == Kind::mapping ? "{}" : "[]";
  if (frame.dash_pending) {
    // The item mapping never wrote its dash line, so "- {}" is written now.
    out_.append(frame.indent - 2, ' ');
    out_ += "- ";
    out_ += empty;
    out_ += '\n';
  } else {
    out_.pop_back();  // the header's line feed
    out_ += ' ';
    out_ += empty;
    out_ += '\n';
  }
}

std::optional<std::string> YamlWriter::finish() && {
  // Fails if any earlier call failed or if a container is still open.
  if (failed_ || frames_.size() != 1) return std::nullopt;
  // A root with no entries would be an empty document, which reads as null; {} keeps it a mapping.
  if (frames_.back().entries == 0) return std::string("{}\n");
  return std::move(out_);
}

}  // namespace managed_v3::policy
