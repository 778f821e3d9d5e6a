#pragma once
// The files the service verifies before it starts a core: the core executable and its three
// data files, each with the SHA-256 digest it must have and a size cap.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace managed_v3::private_store {

inline constexpr std::uint64_t kCoreExecutableCap = 67108864;  // 64 MiB
inline constexpr std::uint64_t kDataFileCap = 33554432;        // 32 MiB

struct VerifiedFile {
  std::wstring_view name;
  // 64 lowercase hexadecimal characters.
  std::string digest;
  std::uint64_t size_cap = 0;
};

struct IntegrityList {
  VerifiedFile core_executable;
  // Copied into every generation folder, in this order.
  std::array<VerifiedFile, 3> data_files;
};

// The list with the given digests: core executable, "Country.mmdb", "geosite.dat", "geoip.dat".
IntegrityList make_integrity_list(std::string core_sha256, std::string country_mmdb_sha256,
                                  std::string geosite_sha256, std::string geoip_sha256);

// True for exactly 64 lowercase hexadecimal characters.
bool is_digest_text(std::string_view text);

// Lowercase hexadecimal, two digits per byte, high half first.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace managed_v3::private_store
