/*
 * Reads DACL entry fields directly from little-endian bytes and never past the entry's declared
 * size or the span, so a malformed entry yields unreadable. check_file_facts tests the reparse
 * flag before the directory flag, so a folder that is a reparse point is still refused.
 */
#include "managed_v3/identity/trusted_entry_rules.h"

namespace managed_v3::identity {
namespace {

constexpr std::uint8_t kAccessAllowed = 0;
constexpr std::uint8_t kLastAcceptedType = 3;  // deny, system audit, system alarm
constexpr std::uint8_t kInheritOnly = 0x08;
constexpr std::size_t kEntryHeader = 4;
constexpr std::size_t kSidOffset = 8;  // header and access mask
// 16 is the header and mask (8 bytes) plus the smallest SID, which is 8 bytes with no
// sub-authority.
constexpr std::size_t kSmallestAllowEntry = kSidOffset + 8;

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

std::optional<TrustKind> check_file_facts(const FileFacts& facts, TrustPosition position) {
  if (facts.attributes & kFileAttributeReparsePoint) return TrustKind::reparse_point;
  if (facts.attributes & kFileAttributeDirectory) return std::nullopt;
  if (position != TrustPosition::last) return TrustKind::not_a_folder;
  // A link count of 0 is refused, as is 2 or more.
  if (facts.link_count != 1) return TrustKind::link_count;
  return std::nullopt;
}

std::optional<std::size_t> sid_length_within(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  // Byte 1 is the sub-authority count: a count of 2 gives 8 + 8 = 16 bytes.
  const std::size_t length = 8 + 4 * std::size_t{bytes[1]};
  if (length > bytes.size()) return std::nullopt;
  return length;
}

EntryVerdict examine_entry(std::span<const std::uint8_t> entry, std::uint32_t write_like,
                           const SidPredicate& is_trusted) {
  if (entry.size() < kEntryHeader) return EntryVerdict::unreadable;
  const std::uint8_t type = entry[0];
  const std::uint8_t flags = entry[1];
  const std::size_t size = std::size_t{entry[2]} | std::size_t{entry[3]} << 8;
  if (size > entry.size()) return EntryVerdict::unreadable;
  // This is checked before the type, so an inherit-only entry of any type, even an unknown one, is
  // skipped.
  if (flags & kInheritOnly) return EntryVerdict::skipped;
  if (type == kAccessAllowed) {
    // The SID is compared only when the entry really holds one.
    if (size < kSmallestAllowEntry) return EntryVerdict::unreadable;
    // The SID area is bounded by the declared size, not the span: a declared size of 20 leaves 12
    // bytes.
    const auto sid_area = entry.subspan(kSidOffset, size - kSidOffset);
    const auto sid_length = sid_length_within(sid_area);
    if (!sid_length) return EntryVerdict::unreadable;
    const std::uint32_t mask = read_u32(entry, 4);
    // A mask without write-like bits is accepted for any SID; is_trusted sees only the SID's own
    // bytes.
    if ((mask & write_like) != 0 && !is_trusted(sid_area.first(*sid_length))) {
      return EntryVerdict::grants_write;
    }
    return EntryVerdict::accepted;
  }
  if (type <= kLastAcceptedType) return EntryVerdict::accepted;
  return EntryVerdict::grants_write;
}

}  // namespace managed_v3::identity
