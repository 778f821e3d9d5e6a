/*
 * Builds the list of files to verify, each with its expected digest and size cap. Also provides
 * the lowercase hexadecimal text form that digests take here.
 */
#include "managed_v3/private_store/integrity.h"

namespace managed_v3::private_store {

IntegrityList make_integrity_list(std::string core_sha256, std::string country_mmdb_sha256,
                                  std::string geosite_sha256, std::string geoip_sha256) {
  return IntegrityList{
      VerifiedFile{L"zelvor-mihomo.exe", std::move(core_sha256), kCoreExecutableCap},
      {VerifiedFile{L"Country.mmdb", std::move(country_mmdb_sha256), kDataFileCap},
       VerifiedFile{L"geosite.dat", std::move(geosite_sha256), kDataFileCap},
       VerifiedFile{L"geoip.dat", std::move(geoip_sha256), kDataFileCap}}};
}

bool is_digest_text(std::string_view text) {
  // Uppercase digits fail, so a digest must already be in the form that to_lower_hex produces.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: byte 0xA5 gives "a5".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace managed_v3::private_store
