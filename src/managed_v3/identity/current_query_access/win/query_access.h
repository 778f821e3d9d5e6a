#pragma once
// Lets interactive users open the service's process for limited query and synchronisation and
// query its primary token, by adding one entry to each DACL, and proves by reading both back
// that exactly that entry was added. Refuses unless the service runs as LocalSystem and both
// DACLs have the expected strict shape. Every failure is "service_identity_rejected".

#include <windows.h>

#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/win/handles.h"
#include "managed_v3/identity/current_query_access/query_access_rules.h"

namespace managed_v3::identity::current_query_access {

// The whole grant for the running process, in its fixed order. Called once, first at start-up.
common::IoResult<void> grant_interactive_query_access();

// Its first step: the process token's user is LocalSystem.
common::IoResult<void> require_local_system();

// The Interactive group's SID (S-1-5-4), 12 bytes.
common::IoResult<SidBytes> interactive_sid();

// The running process opened for READ_CONTROL, WRITE_DAC and limited query, and its primary
// token for READ_CONTROL, WRITE_DAC and TOKEN_QUERY: what the grant reads and rewrites.
struct OwnObjects {
  common::win::UniqueHandle process;
  common::win::UniqueHandle token;
};
common::IoResult<OwnObjects> open_own_objects();

// The grant on a process and its primary token opened as open_own_objects opens them: the
// token's DACL is written and verified first, then the process's.
common::IoResult<void> grant_query_access(HANDLE process, HANDLE token, const SidBytes& grantee);

// ConvertStringSidToSidW; the SID is freed with LocalFree when dropped.
common::IoResult<common::win::LocalMemory<void>> sid_from_string(std::wstring_view text);

// A valid SID of 8 to 68 bytes, copied.
common::IoResult<SidBytes> copy_sid(PSID sid);

// Reads and parses the owner and DACL of the process (GetSecurityInfo) or of the token
// (GetKernelObjectSecurity).
common::IoResult<ObjectSecurity> read_object_security(HANDLE handle, Mode mode,
                                                      const SidBytes& grantee);

// A valid descriptor with a DACL of the mode's shape, owned by LocalSystem or Administrators.
common::IoResult<ObjectSecurity> parse_security_descriptor(PSECURITY_DESCRIPTOR descriptor,
                                                           Mode mode, const SidBytes& grantee);

// A valid DACL of the mode's shape, and its entries.
common::IoResult<std::vector<AceRecord>> parse_acl(const ACL* dacl, Mode mode,
                                                   const SidBytes& grantee);

// A new DACL: the prior entries with the grantee's entry (exactly the wanted rights) in front
// of the first entry that is not an explicit deny, unless the grantee already holds exactly the
// wanted rights. Allocated with LocalAlloc.
common::IoResult<common::win::LocalMemory<ACL>> build_dacl_with_ace(const ObjectSecurity& security,
                                                                    Mode mode,
                                                                    const SidBytes& grantee);

}  // namespace managed_v3::identity::current_query_access
