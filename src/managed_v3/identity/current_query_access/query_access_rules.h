#pragma once
// The rules for granting interactive users query access on the service's own process and
// primary token, without any system call: the strict shape a DACL must have, where the new entry
// goes, and the proof that exactly that entry was added and nothing else changed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/io_error.h"

namespace managed_v3::identity::current_query_access {

enum class Mode { process, token };

struct ModeRights {
  std::uint32_t wanted;                    // what the grantee gets
  std::uint32_t forbidden_for_others;      // no allow entry of another SID may hold these
  std::uint32_t forbidden_inherited_deny;  // no inherited deny entry may touch these
};

// process: SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION; token: TOKEN_QUERY.
ModeRights rights_of(Mode mode);

using SidBytes = std::vector<std::uint8_t>;

// One entry of a DACL as parsed here.
struct AceRecord {
  std::uint8_t type = 0;  // 0 access-allowed, 1 access-denied
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  SidBytes sid;
  std::vector<std::uint8_t> raw;  // the whole entry

  friend bool operator==(const AceRecord&, const AceRecord&) = default;
};

// The parsed security of one object.
struct ObjectSecurity {
  SidBytes owner;
  std::vector<std::uint32_t> dacl_words;  // the DACL's AclSize bytes, in 4-byte words
  std::vector<AceRecord> entries;

  std::span<const std::uint8_t> dacl_bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(dacl_words.data()), dacl_words.size() * 4};
  }
};

// The SIDs the rules compare with.
struct Principals {
  SidBytes local_system;
  SidBytes administrators;
  SidBytes grantee;
};

inline constexpr std::size_t kMinSidLength = 8;
inline constexpr std::size_t kMaxSidLength = 68;

// Revision 1, at most 15 sub-authorities, all of it within bytes, 8 to 68 bytes long: the
// length of the SID at the start of bytes, or 0 when it is not such a SID.
std::size_t valid_sid_length(std::span<const std::uint8_t> bytes);

// A valid SID of 8 to 68 bytes, copied; any other input is refused.
common::IoResult<SidBytes> copy_sid_bytes(std::span<const std::uint8_t> bytes);

// Checks a DACL (its AclSize bytes) against the mode's shape and returns its entries:
// revision 2, at least one entry; only explicit or inherited allow and deny entries whose SID
// fills them exactly; no inherited deny of the mode's rights; no allow entry beyond the wanted
// rights except for LocalSystem and Administrators; the grantee's allow entries explicit;
// canonical order (explicit deny, explicit allow, inherited deny, inherited allow).
common::IoResult<std::vector<AceRecord>> parse_acl_bytes(std::span<const std::uint8_t> acl,
                                                         Mode mode, const Principals& principals);

// The rights of the grantee's allow entries together.
std::uint32_t grantee_rights(const std::vector<AceRecord>& entries, const SidBytes& grantee);

// In front of the first entry that is not an explicit deny; after the last when all are.
std::size_t insertion_index(const std::vector<AceRecord>& entries);

struct DaclPlan {
  bool add_entry = false;     // false when the grantee already holds exactly the wanted rights
  std::size_t insert_at = 0;  // index among the prior entries
  std::size_t size = 0;       // the new DACL's AclSize
};

// How the new DACL is laid out; refused when it would exceed 65535 bytes.
common::IoResult<DaclPlan> plan_dacl_with_ace(const std::vector<AceRecord>& prior,
                                              std::size_t prior_acl_size, Mode mode,
                                              const SidBytes& grantee);

// Everything but the grantee's allow entries is unchanged and in order; the grantee's allow
// entries now hold what they held plus the wanted rights, each explicit and within them.
common::IoResult<void> aces_preserved(const std::vector<AceRecord>& prior,
                                      const std::vector<AceRecord>& now, Mode mode,
                                      const SidBytes& grantee);

}  // namespace managed_v3::identity::current_query_access
