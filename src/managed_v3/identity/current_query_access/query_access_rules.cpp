/*
 * Checks raw DACL bytes against a strict shape, and plans and proves the one change made to them,
 * by byte parsing alone. parse_acl_bytes turns a DACL into AceRecord values or refuses it.
 * plan_dacl_with_ace decides whether a grantee entry is needed, the new size and the position of
 * the entry. aces_preserved compares the entry lists before and after. Every refusal is
 * identity_rejected.
 */
#include "managed_v3/identity/current_query_access/query_access_rules.h"

#include "managed_v3/identity/rejection.h"

namespace managed_v3::identity::current_query_access {
namespace {

constexpr std::uint8_t kAclRevision = 2;
constexpr std::size_t kAclHeader = 8;
constexpr std::size_t kMaxAclSize = 65535;
constexpr std::uint8_t kAllow = 0;
constexpr std::uint8_t kDeny = 1;
constexpr std::uint8_t kInherited = 0x10;
constexpr std::size_t kEntryHeader = 4;
constexpr std::size_t kSidOffset = 8;
constexpr std::size_t kSmallestEntry = 16;
constexpr std::uint8_t kSidRevision = 1;
constexpr std::size_t kMaxSubAuthorities = 15;

// ACL fields are little-endian; every caller has already checked that the bytes read lie inside
// the span.
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

common::Failure<common::IoError> rejected() {
  return common::fail(identity_rejected());
}

bool is_allow_for(const AceRecord& e, const SidBytes& grantee) {
  return e.type == kAllow && e.sid == grantee;
}

// Canonical order as a rank: explicit deny 0, explicit allow 1, inherited deny 2, inherited allow
// 3. Equal ranks may follow each other, and the parser refuses any step back to a lower rank.
int rank_of(const AceRecord& e) {
  const bool inherited = (e.flags & kInherited) != 0;
  if (e.type == kDeny) return inherited ? 2 : 0;
  return inherited ? 3 : 1;
}

}  // namespace

ModeRights rights_of(Mode mode) {
  switch (mode) {
    case Mode::process:
      return {0x00101000, 0xFFEFEFFF, 0xF0101000};
    case Mode::token:
      return {0x00000008, 0xFFFFFFF7, 0xF0000008};
  }
  // Reached only for a value outside the enum: nothing is wanted, and every right is forbidden to
  // other allow entries and to inherited denies.
  return {0, 0xFFFFFFFF, 0xFFFFFFFF};
}

std::size_t valid_sid_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMinSidLength) return 0;
  if (bytes[0] != kSidRevision || bytes[1] > kMaxSubAuthorities) return 0;
  // A SID is 8 header bytes plus 4 per sub-authority: bytes[1] = 2 gives 16, and the cap of 15
  // gives 68, kMaxSidLength.
  const std::size_t length = kMinSidLength + 4 * std::size_t{bytes[1]};
  if (length > bytes.size() || length > kMaxSidLength) return 0;
  return length;
}

common::IoResult<SidBytes> copy_sid_bytes(std::span<const std::uint8_t> bytes) {
  const std::size_t length = valid_sid_length(bytes);
  if (length == 0) return rejected();
  return SidBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

common::IoResult<std::vector<AceRecord>> parse_acl_bytes(std::span<const std::uint8_t> acl,
                                                         Mode mode, const Principals& principals) {
  if (acl.size() < kAclHeader || acl[0] != kAclRevision) return rejected();
  const std::size_t acl_size = read_u16(acl, 2);
  const std::size_t count = read_u16(acl, 4);
  // AclSize must fit in the given bytes and be a multiple of 4, and a DACL with no entries is
  // refused. Only the first AclSize bytes are parsed, so slack after them is ignored.
  if (acl_size < kAclHeader || acl_size > acl.size() || acl_size % 4 != 0 || count == 0) {
    return rejected();
  }
  const ModeRights rights = rights_of(mode);
  const auto within = acl.first(acl_size);

  std::vector<AceRecord> entries;
  entries.reserve(count);
  std::size_t offset = kAclHeader;
  int last_rank = 0;
  for (std::size_t index = 0; index < count; ++index) {
    if (offset + kEntryHeader > acl_size) return rejected();
    const std::uint8_t type = within[offset];
    const std::uint8_t flags = within[offset + 1];
    const std::size_t size = read_u16(within, offset + 2);
    if (type != kAllow && type != kDeny) return rejected();
    if ((flags & ~kInherited) != 0) return rejected();
    // acl_size - offset cannot underflow, since offset + 4 <= acl_size was just checked.
    if (size < kSmallestEntry || size > acl_size - offset) return rejected();

    const auto entry = within.subspan(offset, size);
    const auto sid_area = entry.subspan(kSidOffset);
    const std::size_t sid_length = valid_sid_length(sid_area);
    // The SID must fill the entry exactly, 4 header bytes plus 4 mask bytes plus the SID: one
    // sub-authority means a 12-byte SID in a 20-byte entry.
    if (sid_length == 0 || sid_length + kSidOffset != size ||
        16 + 4 * std::size_t{sid_area[1]} != size) {
      return rejected();
    }

    AceRecord record;
    record.type = type;
    record.flags = flags;
    record.mask = read_u32(entry, 4);
    record.sid.assign(sid_area.begin(), sid_area.begin() + static_cast<std::ptrdiff_t>(sid_length));
    record.raw.assign(entry.begin(), entry.end());

    const bool inherited = (flags & kInherited) != 0;
    if (type == kDeny && inherited && (record.mask & rights.forbidden_inherited_deny) != 0) {
      return rejected();
    }
    if (type == kAllow) {
      const bool trusted =
          record.sid == principals.local_system || record.sid == principals.administrators;
      if (!trusted && (record.mask & rights.forbidden_for_others) != 0) return rejected();
      // Only the inherited bit may be set in flags, so nonzero flags here means an inherited
      // grantee entry, which is refused.
      if (record.sid == principals.grantee && flags != 0) return rejected();
    }
    const int rank = rank_of(record);
    if (rank < last_rank) return rejected();
    last_rank = rank;

    entries.push_back(std::move(record));
    offset += size;
  }
  return entries;
}

// ORs the masks of every allow entry naming the grantee; deny entries are ignored, so the result
// is not the effective access.
std::uint32_t grantee_rights(const std::vector<AceRecord>& entries, const SidBytes& grantee) {
  std::uint32_t rights = 0;
  for (const AceRecord& e : entries) {
    if (is_allow_for(e, grantee)) rights |= e.mask;
  }
  return rights;
}

std::size_t insertion_index(const std::vector<AceRecord>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Requiring flags == 0 makes an inherited deny end the run of leading explicit denies.
    if (!(entries[i].type == kDeny && entries[i].flags == 0)) return i;
  }
  return entries.size();
}

common::IoResult<DaclPlan> plan_dacl_with_ace(const std::vector<AceRecord>& prior,
                                              std::size_t prior_acl_size, Mode mode,
                                              const SidBytes& grantee) {
  if (valid_sid_length(grantee) != grantee.size()) return rejected();
  DaclPlan plan;
  // No entry is added when the grantee already holds exactly the wanted rights; holding only part
  // of them, or more, adds one.
  plan.add_entry = grantee_rights(prior, grantee) != rights_of(mode).wanted;
  // The new entry is 8 bytes of header and mask plus the SID: a 12-byte SID grows the DACL by 20
  // bytes.
  plan.size = prior_acl_size + (plan.add_entry ? grantee.size() + kSidOffset : 0);
  if (plan.size > kMaxAclSize) return rejected();
  plan.insert_at = insertion_index(prior);
  return plan;
}

common::IoResult<void> aces_preserved(const std::vector<AceRecord>& prior,
                                      const std::vector<AceRecord>& now, Mode mode,
                                      const SidBytes& grantee) {
  const std::uint32_t wanted = rights_of(mode).wanted;
  std::vector<const AceRecord*> prior_others;
  std::vector<const AceRecord*> now_others;
  for (const AceRecord& e : prior) {
    if (!is_allow_for(e, grantee)) prior_others.push_back(&e);
  }
  for (const AceRecord& e : now) {
    if (is_allow_for(e, grantee)) {
      // After the change, each of the grantee's allow entries must be explicit and hold nothing
      // beyond the wanted rights.
      if (e.flags != 0 || (e.mask & ~wanted) != 0) return rejected();
    } else {
      now_others.push_back(&e);
    }
  }
  if (prior_others.size() != now_others.size()) return rejected();
  // Every other entry must equal the prior one at the same position, raw bytes included.
  for (std::size_t i = 0; i < prior_others.size(); ++i) {
    if (!(*prior_others[i] == *now_others[i])) return rejected();
  }
  // The grantee's combined rights must be the prior ones plus wanted: prior 0 must become exactly
  // wanted.
  if (grantee_rights(now, grantee) != (grantee_rights(prior, grantee) | wanted)) return rejected();
  return {};
}

}  // namespace managed_v3::identity::current_query_access
