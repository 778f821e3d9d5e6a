#pragma once
// Strict base64 (RFC 4648): the standard alphabet with '=' padding, and the URL-safe alphabet
// without padding. Decoding accepts only the one canonical text of each byte string, so a key
// has exactly one spelling: wrong alphabet, missing or extra padding, white space and non-zero
// unused bits are all refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace managed_v3::policy {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet ('+', '/'), padded with '=' to whole groups of four characters.
std::string encode_base64(const Bytes& bytes);
std::optional<Bytes> decode_base64(std::string_view text);

// URL-safe alphabet ('-', '_'), no padding.
std::string encode_base64url_unpadded(const Bytes& bytes);
std::optional<Bytes> decode_base64url_unpadded(std::string_view text);

}  // namespace managed_v3::policy
