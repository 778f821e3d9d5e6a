#pragma once
// The per-component decisions of a trusted open that need no system call: what the file's
// attributes allow, which rights count as write-like, and what one DACL entry means.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "managed_v3/identity/trust_failure.h"

namespace managed_v3::identity {

inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

// GENERIC_ALL, GENERIC_WRITE, WRITE_OWNER, WRITE_DAC, DELETE, FILE_WRITE_ATTRIBUTES,
// FILE_DELETE_CHILD, FILE_WRITE_EA, FILE_APPEND_DATA/ADD_SUBDIRECTORY, FILE_WRITE_DATA/ADD_FILE.
inline constexpr std::uint32_t kWriteLikeRights = 0x500D0156;
// On the drive root users may create files and folders: the same without 0x4 and 0x2.
inline constexpr std::uint32_t kRootWriteLikeRights = 0x500D0150;

inline std::uint32_t write_like_rights(TrustPosition position) {
  return position == TrustPosition::drive_root ? kRootWriteLikeRights : kWriteLikeRights;
}

struct FileFacts {
  std::uint32_t attributes = 0;
  std::uint32_t link_count = 0;
};

// A reparse point anywhere (kind 7); a non-folder before the last component (kind 8); a last
// component that is a file with a link count other than 1 (kind 9).
std::optional<TrustKind> check_file_facts(const FileFacts& facts, TrustPosition position);

// The length of the SID at the start of bytes (8 plus 4 per sub-authority) when all of it lies
// within bytes; none otherwise.
std::optional<std::size_t> sid_length_within(std::span<const std::uint8_t> bytes);

enum class EntryVerdict {
  accepted,
  skipped,      // inherit-only: it does not apply to this object
  unreadable,   // kind 14, detail 0
  grants_write  // kind 15
};

using SidPredicate = std::function<bool(std::span<const std::uint8_t> sid)>;

// One DACL entry, as its raw bytes (header, mask, SID). An inherit-only entry is skipped; an
// access-allowed entry needs room for its mask and a SID that fits inside it (at least 16
// bytes), and fails when it gives any write-like right to a SID that is not trusted; deny,
// audit and alarm entries (types 1 to 3) pass; any other type fails.
EntryVerdict examine_entry(std::span<const std::uint8_t> entry, std::uint32_t write_like,
                           const SidPredicate& is_trusted);

}  // namespace managed_v3::identity
