/*
 * Parses and prints fixed-width lowercase hex. The parsers check the exact length and accept only
 * 0-9 and a-f, four bits per digit, most significant digit first.
 */
#include "txn/model/hex.h"

namespace txn::model {

namespace {

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // At most 16 digits reach this line, which fill the 64 bits exactly, so nothing is shifted
    // out; "00000000000000ff" gives 255.
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_hex64(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  return parse_digits(text);
}

std::optional<fs::FileId> parse_hex128(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  const auto high = parse_digits(text.substr(0, 16));
  const auto low = parse_digits(text.substr(16));
  if (!high || !low) return std::nullopt;
  return fs::FileId{*high, *low};
}

std::string hex64(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digit i takes bits 60-4i through 63-4i: for 255, positions 14 and 15 read 'f' and the rest
  // '0'.
  for (std::size_t i = 0; i < 16; ++i) out[i] = kDigits[(value >> (60 - 4 * i)) & 0xF];
  return out;
}

}  // namespace txn::model
