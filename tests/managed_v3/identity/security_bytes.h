/*
 * Builds SIDs, DACL entries and whole DACLs byte by byte in little-endian order, so rule tests can
 * feed exact binary input. sid gives a SID's bytes, ace wraps a SID in an entry with its size
 * patched in, and acl concatenates entries behind an 8-byte header whose size and count are filled
 * in last.
 */
#pragma once
// Hand-made SIDs, DACL entries and DACLs in their binary layout, for the rules' tests.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace test_bytes {

using Bytes = std::vector<std::uint8_t>;

// Overwrites two bytes at offset at, low byte first. The bytes must already exist.
inline void put_u16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void append_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// S-1-<authority>-<sub>...
inline Bytes sid(std::uint8_t authority, std::initializer_list<std::uint32_t> subs) {
  // Layout: revision 1, the subauthority count, then a 6-byte authority with only its last byte
  // set. sid(5, {32, 544}) is 8 + 2×4 = 16 bytes.
  Bytes b{1, static_cast<std::uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
  for (auto s : subs) append_u32(b, s);
  return b;
}

inline const Bytes kLocalSystem = sid(5, {18});
inline const Bytes kAdministrators = sid(5, {32, 544});
inline const Bytes kUsers = sid(5, {32, 545});
inline const Bytes kInteractive = sid(5, {4});
inline const Bytes kEveryone = sid(1, {0});
inline const Bytes kCreatorOwner = sid(3, {0});
inline const Bytes kTrustedInstaller =
    sid(5, {80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u});

// One entry: type, flags, its size, the mask, the SID.
inline Bytes ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask,
                 const Bytes& sid_bytes) {
  Bytes b{type, flags, 0, 0};
  append_u32(b, mask);
  b.insert(b.end(), sid_bytes.begin(), sid_bytes.end());
  // The size is written after the SID is appended. An allow for kInteractive comes to 4 + 4 + 12 =
  // 20 bytes.
  put_u16(b, 2, static_cast<std::uint32_t>(b.size()));
  return b;
}

inline Bytes allow(std::uint32_t mask, const Bytes& s, std::uint8_t flags = 0) {
  return ace(0, flags, mask, s);
}
inline Bytes deny(std::uint32_t mask, const Bytes& s, std::uint8_t flags = 0) {
  return ace(1, flags, mask, s);
}

// A DACL of the given entries: revision, AclSize and AceCount filled in.
inline Bytes acl(std::initializer_list<Bytes> entries, std::uint8_t revision = 2) {
  // Header bytes are revision, padding, AclSize (2 bytes), AceCount (2 bytes) and padding. acl({})
  // yields an 8-byte DACL with no entries.
  Bytes b{revision, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  put_u16(b, 2, static_cast<std::uint32_t>(b.size()));
  put_u16(b, 4, static_cast<std::uint32_t>(entries.size()));
  return b;
}

// These are the standard flag bits of an entry's flags byte.
inline constexpr std::uint8_t kObjectInherit = 0x01;
inline constexpr std::uint8_t kContainerInherit = 0x02;
inline constexpr std::uint8_t kInheritOnly = 0x08;
inline constexpr std::uint8_t kInherited = 0x10;

}  // namespace test_bytes
