/*
 * Encodes bytes as base64 text, either in the standard alphabet with padding or in the URL-safe
 * alphabet without it, and decodes only the one canonical text of each byte string. Each alphabet
 * gets a 256-entry reverse table, built at compile time, that maps a byte to its 6-bit value or to
 * -1. Encoding packs three bytes into a 24-bit group and emits four characters, with a shorter
 * tail for one or two leftover bytes. Decoding strips at most two pads in the standard form only.
 * It then feeds the characters through a bit accumulator that emits a byte per 8 bits and refuses
 * leftover non-zero bits.
 */
#include "managed_v3/policy/base64.h"

#include <array>

namespace managed_v3::policy {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kNotInAlphabet = -1;

using DecodeTable = std::array<std::int8_t, 256>;

// Every entry starts as kNotInAlphabet, then each alphabet character maps to its position 0..63;
// the unsigned cast lets any char index the 256 entries.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(const Bytes& bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // This is the padded length, for example 4 bytes give (4+2)/3*4 = 8 characters; unpadded output
  // is never longer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  // One leftover byte is 8 bits, written as two characters whose last 4 bits are zero; two bytes
  // are 16 bits, three characters. For example a last byte 0xFF gives group 0xFF0000 and indices
  // 63 and 48.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes data characters only (no padding). A final partial group of 2 or 3 characters must
// leave its unused low bits zero; a partial group of 1 character cannot carry a byte.
std::optional<Bytes> decode_digits(std::string_view digits, const DecodeTable& table) {
  // A length of 1 mod 4 leaves only 6 bits, less than a byte, while 2 and 3 mod 4 leave one and
  // two bytes.
  if (digits.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : digits) {
    const std::int8_t value = table[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) return std::nullopt;
    // At most 7 old bits plus 6 new ones are held, so the 32-bit accumulator never overflows; the
    // mask after each output byte keeps only the bits not yet emitted.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  // After whole groups of four, bits is back to 0 and the accumulator is 0; after a partial group
  // of 2 or 3 characters it holds the 4 or 2 unused low bits, which must be zero.
  if (accumulator != 0) return std::nullopt;  // non-zero unused bits: not the canonical text
  return out;
}

}  // namespace

std::string encode_base64(const Bytes& bytes) {
  return encode(bytes, kStandard, true);
}

std::string encode_base64url_unpadded(const Bytes& bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::optional<Bytes> decode_base64(std::string_view text) {
  // The padded form is always whole groups of four; empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // At most two pads are stripped, so a 4-character text ending in two pads leaves 2 digits, which
  // decode to one byte.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string_view digits = text.substr(0, text.size() - padding);
  // Any '=' left among the digits (three pads, or padding in the middle) is outside the alphabet.
  return decode_digits(digits, kStandardTable);
}

std::optional<Bytes> decode_base64url_unpadded(std::string_view text) {
  // No length check is needed here: decode_digits refuses a length of 1 mod 4, and any '=' fails
  // as outside the URL-safe alphabet.
  return decode_digits(text, kUrlSafeTable);
}

}  // namespace managed_v3::policy
