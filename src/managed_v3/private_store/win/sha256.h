#pragma once
// SHA-256 through the platform's cryptography provider.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace managed_v3::private_store {

// The digest as 64 lowercase hexadecimal characters, or nothing when the provider fails.
std::optional<std::string> sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace managed_v3::private_store
