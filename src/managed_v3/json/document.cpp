#include "managed_v3/json/document.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace managed_v3::json {
namespace {

// The tape's first byte of each token.
namespace tag {
constexpr std::uint8_t kNull = 0x00;
constexpr std::uint8_t kFalse = 0x01;
constexpr std::uint8_t kTrue = 0x02;
constexpr std::uint8_t kOtherNumber = 0x03;
constexpr std::uint8_t kBeginObject = 0x04;
constexpr std::uint8_t kBeginArray = 0x05;
// The same begin tokens, for a container whose end is in the index.
constexpr std::uint8_t kBeginObjectIndexed = 0x06;
constexpr std::uint8_t kBeginArrayIndexed = 0x07;
constexpr std::uint8_t kEndObject = 0x08;
constexpr std::uint8_t kEndArray = 0x09;
// Plus n (1 to 8): the value follows in n little-endian bytes.
constexpr std::uint8_t kUnsigned = 0x10;
// Plus n (1 to 4): the length follows in n little-endian bytes, then the unescaped text.
constexpr std::uint8_t kString = 0x20;
constexpr std::uint8_t kKey = 0x30;
// Plus the value itself, for 0 to 63.
constexpr std::uint8_t kSmallUnsigned = 0x40;
constexpr std::uint64_t kSmallUnsignedLimit = 64;
}  // namespace tag

std::size_t byte_count(std::uint64_t value) {
  std::size_t n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

std::uint64_t read_le(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = n; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

void write_le(std::uint8_t* bytes, std::uint64_t value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits of 2^1024 - 2^970, the smallest magnitude that a correctly rounding conversion to
// double turns into infinity (halfway between the largest double and 2^1024, rounded to even).
constexpr std::string_view kDoubleOverflow =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
    "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
    "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
    "559699508093042880177904174497792";

// Whether the number (digits of the integer and fraction parts, and the exponent) is beyond what
// a double holds, so that converting it gives infinity.
bool overflows_double(std::string_view integer, std::string_view fraction, bool negative_exponent,
                      std::string_view exponent) {
  // The significant digits start at the first one that is not zero; `lead` is the power of ten
  // of that digit.
  std::int64_t lead = 0;
  if (const std::size_t first = integer.find_first_not_of('0'); first != integer.npos) {
    lead = static_cast<std::int64_t>(integer.size() - first) - 1;
    integer.remove_prefix(first);
  } else if (const std::size_t in_fraction = fraction.find_first_not_of('0');
             in_fraction != fraction.npos) {
    lead = -static_cast<std::int64_t>(in_fraction) - 1;
    fraction.remove_prefix(in_fraction);
    integer = {};
  } else {
    return false;  // zero, whatever the exponent
  }
  std::int64_t power = 0;
  for (const char c : exponent) {
    power = std::min<std::int64_t>(power * 10 + (c - '0'), 1'000'000'000'000);
  }
  lead += negative_exponent ? -power : power;
  const std::int64_t largest = static_cast<std::int64_t>(kDoubleOverflow.size()) - 1;
  if (lead != largest) return lead > largest;
  // Same power of ten: compare the significant digits with the bound's.
  std::size_t at = 0;
  const auto next_digit = [&]() -> char {
    if (at < integer.size()) return integer[at++];
    const std::size_t in_fraction = at++ - integer.size();
    return in_fraction < fraction.size() ? fraction[in_fraction] : '0';
  };
  for (const char bound : kDoubleOverflow) {
    const char digit = next_digit();
    if (digit != bound) return digit > bound;
  }
  return true;  // equal to the bound in every digit it has: at least the bound
}

}  // namespace

// Reads the text once, front to back, and writes the tape as it goes. No recursion: the open
// containers are a stack of their own.
class Parser {
 public:
  Parser(std::string_view text, Document& document)
      : p_(text.data()),
        end_(text.data() + text.size()),
        document_(document),
        tape_(document.tape_) {
    tape_.reserve(Document::tape_bound(text.size()));
  }

  bool run() {
    skip_blanks();
    for (;;) {
      const Step step = value();
      if (step == Step::Failed) return false;
      if (step == Step::Opened) continue;
      // A value is complete: close containers, or go on to the next member.
      for (;;) {
        skip_blanks();
        if (open_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const bool object = tape_[open_.back().begin] == tag::kBeginObject;
        const char c = *p_;
        if (c == ',') {
          ++p_;
          skip_blanks();
          if (object && !key()) return false;
          break;
        }
        if (c != (object ? '}' : ']')) return false;
        ++p_;
        close(object ? tag::kEndObject : tag::kEndArray);
      }
    }
  }

 private:
  enum class Step : std::uint8_t { Failed, Done, Opened };

  struct Open {
    std::size_t begin;
    // Tape bytes of the container's own tokens: its own, and those of children that are not
    // indexed.
    std::size_t own;
  };

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  void add_own(std::size_t bytes) {
    if (!open_.empty()) open_.back().own += bytes;
  }

  // One value at p_; for a container that is not empty, its begin token (and the first key).
  Step value() {
    if (p_ == end_) return Step::Failed;
    switch (*p_) {
      case '{':
        ++p_;
        open(tag::kBeginObject);
        skip_blanks();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          close(tag::kEndObject);
          return Step::Done;
        }
        return key() ? Step::Opened : Step::Failed;
      case '[':
        ++p_;
        open(tag::kBeginArray);
        skip_blanks();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          close(tag::kEndArray);
          return Step::Done;
        }
        return Step::Opened;
      case '"':
        return string(tag::kString) ? Step::Done : Step::Failed;
      case 't':
        return literal("true", tag::kTrue);
      case 'f':
        return literal("false", tag::kFalse);
      case 'n':
        return literal("null", tag::kNull);
      default:
        return number() ? Step::Done : Step::Failed;
    }
  }

  // A member's key, its colon and the blanks up to the value.
  bool key() {
    if (p_ == end_ || *p_ != '"' || !string(tag::kKey)) return false;
    skip_blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_blanks();
    return true;
  }

  Step literal(std::string_view word, std::uint8_t token) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return Step::Failed;
    }
    p_ += word.size();
    tape_.push_back(token);
    add_own(1);
    return Step::Done;
  }

  void open(std::uint8_t token) {
    open_.push_back(Open{tape_.size(), 0});
    tape_.push_back(token);
  }

  void close(std::uint8_t token) {
    tape_.push_back(token);
    const Open closed = open_.back();
    open_.pop_back();
    const std::size_t own = closed.own + 2;
    if (own < Document::kIndexedContainer) {
      add_own(own);
      return;
    }
    tape_[closed.begin] = tape_[closed.begin] == tag::kBeginObject ? tag::kBeginObjectIndexed
                                                                   : tag::kBeginArrayIndexed;
    document_.ends_.push_back(Document::IndexedEnd{closed.begin, tape_.size()});
    add_own(2);
  }

  bool number() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* integer = p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    const std::string_view integer_digits(integer, static_cast<std::size_t>(p_ - integer));
    std::string_view fraction;
    if (p_ != end_ && *p_ == '.') {
      const char* first = ++p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == first) return false;
      fraction = std::string_view(first, static_cast<std::size_t>(p_ - first));
    }
    bool has_exponent = false;
    bool negative_exponent = false;
    std::string_view exponent;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      has_exponent = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
      const char* first = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == first) return false;
      exponent = std::string_view(first, static_cast<std::size_t>(p_ - first));
    }

    if (!negative && fraction.empty() && !has_exponent) {
      std::uint64_t value = 0;
      bool fits = true;
      for (const char c : integer_digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          fits = false;
          break;
        }
        value = value * 10 + digit;
      }
      if (fits) {
        unsigned_token(value);
        return true;
      }
    }
    if (overflows_double(integer_digits, fraction, negative_exponent, exponent)) return false;
    tape_.push_back(tag::kOtherNumber);
    add_own(1);
    return true;
  }

  void unsigned_token(std::uint64_t value) {
    if (value < tag::kSmallUnsignedLimit) {
      tape_.push_back(static_cast<std::uint8_t>(tag::kSmallUnsigned + value));
      add_own(1);
      return;
    }
    const std::size_t n = byte_count(value);
    const std::size_t at = tape_.size();
    tape_.resize(at + 1 + n);
    tape_[at] = static_cast<std::uint8_t>(tag::kUnsigned + n);
    write_le(&tape_[at + 1], value, n);
    add_own(1 + n);
  }

  void push_utf8(std::uint32_t code_point) {
    if (code_point < 0x80) {
      tape_.push_back(static_cast<std::uint8_t>(code_point));
    } else if (code_point < 0x800) {
      tape_.push_back(static_cast<std::uint8_t>(0xC0 | (code_point >> 6)));
      tape_.push_back(static_cast<std::uint8_t>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      tape_.push_back(static_cast<std::uint8_t>(0xE0 | (code_point >> 12)));
      tape_.push_back(static_cast<std::uint8_t>(0x80 | ((code_point >> 6) & 0x3F)));
      tape_.push_back(static_cast<std::uint8_t>(0x80 | (code_point & 0x3F)));
    } else {
      tape_.push_back(static_cast<std::uint8_t>(0xF0 | (code_point >> 18)));
      tape_.push_back(static_cast<std::uint8_t>(0x80 | ((code_point >> 12) & 0x3F)));
      tape_.push_back(static_cast<std::uint8_t>(0x80 | ((code_point >> 6) & 0x3F)));
      tape_.push_back(static_cast<std::uint8_t>(0x80 | (code_point & 0x3F)));
    }
  }

  // Four hexadecimal digits after "\u".
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(*p_++);
      if (digit < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // One escape, p_ just past the backslash.
  bool escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
        tape_.push_back('"');
        return true;
      case '\\':
        tape_.push_back('\\');
        return true;
      case '/':
        tape_.push_back('/');
        return true;
      case 'b':
        tape_.push_back('\b');
        return true;
      case 'f':
        tape_.push_back('\f');
        return true;
      case 'n':
        tape_.push_back('\n');
        return true;
      case 'r':
        tape_.push_back('\r');
        return true;
      case 't':
        tape_.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t code_point = 0;
    if (!hex4(code_point)) return false;
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;  // a lone low surrogate
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      // A high surrogate must be followed by the escape of a low one.
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
    }
    push_utf8(code_point);
    return true;
  }

  // One UTF-8 sequence of two to four bytes, as RFC 3629 allows it (no overlong forms, no
  // surrogates, nothing beyond U+10FFFF).
  bool utf8_sequence() {
    const auto byte = [this](std::ptrdiff_t i) { return static_cast<std::uint8_t>(p_[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < length) return false;
    if (byte(1) < low || byte(1) > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (byte(static_cast<std::ptrdiff_t>(i)) < 0x80 ||
          byte(static_cast<std::ptrdiff_t>(i)) > 0xBF)
        return false;
    }
    tape_.insert(tape_.end(), p_, p_ + length);
    p_ += length;
    return true;
  }

  // A string at p_ (its opening quote), unescaped into the tape after its token byte and length.
  bool string(std::uint8_t token) {
    ++p_;
    const std::size_t at = tape_.size();
    // One length byte for now; a longer text moves over once to make room for more.
    tape_.push_back(static_cast<std::uint8_t>(token + 1));
    tape_.push_back(0);
    const std::size_t text_start = tape_.size();
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto byte = static_cast<std::uint8_t>(*p_);
        if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) break;
        ++p_;
      }
      tape_.insert(tape_.end(), run, p_);
      if (p_ == end_) return false;
      const auto byte = static_cast<std::uint8_t>(*p_);
      if (byte == '"') {
        ++p_;
        break;
      }
      if (byte < 0x20) return false;  // control characters must be escaped
      if (byte == '\\') {
        ++p_;
        if (!escape()) return false;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    const std::size_t length = tape_.size() - text_start;
    const std::size_t n = byte_count(length);
    if (n > 1) tape_.insert(tape_.begin() + static_cast<std::ptrdiff_t>(text_start), n - 1, 0);
    tape_[at] = static_cast<std::uint8_t>(token + n);
    write_le(&tape_[at + 1], length, n);
    add_own(tape_.size() - at);
    return true;
  }

  const char* p_;
  const char* end_;
  Document& document_;
  std::vector<std::uint8_t>& tape_;
  std::vector<Open> open_;
};

std::optional<Document> Document::parse(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  try {
    Document document;
    Parser parser(text, document);
    if (!parser.run()) return std::nullopt;
    std::sort(document.ends_.begin(), document.ends_.end(),
              [](const IndexedEnd& a, const IndexedEnd& b) { return a.begin < b.begin; });
    return document;
  } catch (...) {
    // Out of memory: the text is simply not accepted.
    return std::nullopt;
  }
}

Token Document::token(std::size_t at) const {
  const std::uint8_t* bytes = tape_.data() + at;
  const std::uint8_t first = bytes[0];
  Token out;
  out.next = at + 1;
  if (first >= tag::kSmallUnsigned) {
    out.kind = TokenKind::Unsigned;
    out.number = first - tag::kSmallUnsigned;
    return out;
  }
  const std::size_t n = first & 0x0F;
  switch (first & 0xF0) {
    case tag::kUnsigned:
      out.kind = TokenKind::Unsigned;
      out.number = read_le(bytes + 1, n);
      out.next = at + 1 + n;
      return out;
    case tag::kString:
    case tag::kKey: {
      out.kind = (first & 0xF0) == tag::kString ? TokenKind::String : TokenKind::Key;
      const auto length = static_cast<std::size_t>(read_le(bytes + 1, n));
      out.text = std::string_view(reinterpret_cast<const char*>(bytes + 1 + n), length);
      out.next = at + 1 + n + length;
      return out;
    }
    default:
      break;
  }
  switch (first) {
    case tag::kNull:
      out.kind = TokenKind::Null;
      break;
    case tag::kFalse:
      out.kind = TokenKind::False;
      break;
    case tag::kTrue:
      out.kind = TokenKind::True;
      break;
    case tag::kOtherNumber:
      out.kind = TokenKind::OtherNumber;
      break;
    case tag::kBeginObject:
    case tag::kBeginObjectIndexed:
      out.kind = TokenKind::BeginObject;
      break;
    case tag::kBeginArray:
    case tag::kBeginArrayIndexed:
      out.kind = TokenKind::BeginArray;
      break;
    case tag::kEndObject:
      out.kind = TokenKind::EndObject;
      break;
    default:
      out.kind = TokenKind::EndArray;
      break;
  }
  return out;
}

std::size_t Document::indexed_end(std::size_t begin) const {
  const auto found =
      std::lower_bound(ends_.begin(), ends_.end(), begin,
                       [](const IndexedEnd& entry, std::size_t at) { return entry.begin < at; });
  return found != ends_.end() && found->begin == begin ? found->end : tape_.size();
}

std::size_t Document::value_end(std::size_t at) const {
  const std::uint8_t first = tape_[at];
  if (first == tag::kBeginObjectIndexed || first == tag::kBeginArrayIndexed) {
    return indexed_end(at);
  }
  if (first != tag::kBeginObject && first != tag::kBeginArray) return token(at).next;
  // A container without an index entry: walk its own tokens (fewer than kIndexedContainer
  // bytes), jumping over indexed children.
  std::size_t depth = 0;
  std::size_t position = at;
  do {
    const std::uint8_t next = tape_[position];
    if (next == tag::kBeginObject || next == tag::kBeginArray) {
      ++depth;
      ++position;
    } else if (next == tag::kEndObject || next == tag::kEndArray) {
      --depth;
      ++position;
    } else if (next == tag::kBeginObjectIndexed || next == tag::kBeginArrayIndexed) {
      position = indexed_end(position);
    } else {
      position = token(position).next;
    }
  } while (depth > 0 && position < tape_.size());
  return position;
}

}  // namespace managed_v3::json
