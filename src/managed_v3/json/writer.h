#pragma once
// The compact JSON writer: no white space, keys in the order the caller writes them, strings
// with the minimal escape set (lowercase \u00xx for other control bytes; "/" and 0x7F and all
// non-ASCII bytes unchanged).
//
// Every piece (a quote, a run of bytes that needs no escape, one escape, a separator, a literal,
// a number) is one `Sink::write` call. A sink appends the whole piece or nothing and returns
// whether it did; the first refused piece fails the operation and the text is then abandoned.
//
//   struct Sink { bool write(std::string_view piece); };

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace managed_v3::json {

namespace detail {

// 0: written as is; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
inline constexpr std::array<char, 256> kEscape = make_escape_table();

}  // namespace detail

// Writes a JSON string (quotes included) to the sink, piece by piece.
template <class Sink>
[[nodiscard]] bool write_string(Sink& sink, std::string_view text) {
  if (!sink.write("\"")) return false;
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char escape = detail::kEscape[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    if (i > run_start && !sink.write(text.substr(run_start, i - run_start))) return false;
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(text[i]);
      const char piece[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
      if (!sink.write(std::string_view(piece, 6))) return false;
    } else {
      const char piece[2] = {'\\', escape};
      if (!sink.write(std::string_view(piece, 2))) return false;
    }
    run_start = i + 1;
  }
  if (text.size() > run_start && !sink.write(text.substr(run_start))) return false;
  return sink.write("\"");
}

// A structured writer over a sink. It tracks, per open object or array, whether it was opened
// empty, has no member yet, or has one, so separators come out right; a call out of order (a key
// outside an object, a member in a container opened empty) fails.
template <class Sink>
class Writer {
 public:
  // Containers open at once; the protocol's texts never come near this.
  static constexpr std::size_t kMaxDepth = 64;

  explicit Writer(Sink& sink) : sink_(sink) {}

  // "{"; a map known to be empty is written "{}" at once and end_map then writes nothing.
  [[nodiscard]] bool begin_map(bool known_empty = false) {
    return open(known_empty ? "{}" : "{", known_empty, Container::Map);
  }
  // "," unless this is the object's first member, then the key as a string.
  [[nodiscard]] bool write_key(std::string_view key) {
    return separator(Container::Map) && write_string(sink_, key);
  }
  // The ":" between a key and its value.
  [[nodiscard]] bool begin_value() { return sink_.write(":"); }
  [[nodiscard]] bool end_map() { return close("}", Container::Map); }

  // "["; a sequence known to be empty is written "[]" at once.
  [[nodiscard]] bool begin_seq(bool known_empty = false) {
    return open(known_empty ? "[]" : "[", known_empty, Container::Seq);
  }
  // "," before every element but the first.
  [[nodiscard]] bool begin_element() { return separator(Container::Seq); }
  [[nodiscard]] bool end_seq() { return close("]", Container::Seq); }

  [[nodiscard]] bool write_str(std::string_view text) { return write_string(sink_, text); }
  [[nodiscard]] bool write_null() { return sink_.write("null"); }
  [[nodiscard]] bool write_bool(bool value) { return sink_.write(value ? "true" : "false"); }
  [[nodiscard]] bool write_u16(std::uint16_t value) { return write_unsigned(value); }
  [[nodiscard]] bool write_u32(std::uint32_t value) { return write_unsigned(value); }
  [[nodiscard]] bool write_u64(std::uint64_t value) { return write_unsigned(value); }

  // write_key and begin_value together: the usual start of a member.
  [[nodiscard]] bool key(std::string_view name) { return write_key(name) && begin_value(); }

  // True when every container opened has been closed.
  bool complete() const { return depth_ == 0; }

 private:
  enum class Container : std::uint8_t { Map, Seq };
  enum class State : std::uint8_t { Empty, First, Rest };
  struct Level {
    Container container;
    State state;
  };

  bool open(std::string_view text, bool known_empty, Container container) {
    if (depth_ == kMaxDepth) return false;
    if (!sink_.write(text)) return false;
    levels_[depth_++] = Level{container, known_empty ? State::Empty : State::First};
    return true;
  }
  bool separator(Container container) {
    if (depth_ == 0) return false;
    Level& level = levels_[depth_ - 1];
    if (level.container != container) return false;
    switch (level.state) {
      case State::Empty:
        return false;
      case State::First:
        level.state = State::Rest;
        return true;
      case State::Rest:
        return sink_.write(",");
    }
    return false;
  }
  bool close(std::string_view text, Container container) {
    if (depth_ == 0 || levels_[depth_ - 1].container != container) return false;
    const bool was_empty = levels_[depth_ - 1].state == State::Empty;
    if (!was_empty && !sink_.write(text)) return false;
    --depth_;
    return true;
  }
  bool write_unsigned(std::uint64_t value) {
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return sink_.write(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }

  Sink& sink_;
  std::array<Level, kMaxDepth> levels_{};
  std::size_t depth_ = 0;
};

// An unbounded sink that appends to a string.
struct StringSink {
  std::string& out;
  bool write(std::string_view piece) {
    out.append(piece);
    return true;
  }
};

}  // namespace managed_v3::json
