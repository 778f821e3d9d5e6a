/*
 * Decides whether a security descriptor's owner and DACL meet the store's rules. The owner must be
 * LocalSystem or Administrators, and a missing owner or a NULL DACL fails.
 */
#include "managed_v3/private_store/acl_rules.h"

namespace managed_v3::private_store {

bool is_store_owner(std::string_view sid) {
  return sid == kLocalSystemSid || sid == kAdministratorsSid;
}

bool owner_passes(const SecurityView& security) {
  return security.owner_sid && is_store_owner(*security.owner_sid);
}

bool dacl_passes(const SecurityView& security, AclMode mode) {
  if (!security.dacl) return false;
  for (const AceView& ace : *security.dacl) {
    // Inherit-only entries grant nothing on the object itself, so shared_read passes over them
    // whatever they hold.
    if (mode == AclMode::shared_read && (ace.flags & kInheritOnlyAceFlag) != 0) continue;
    // Deny and audit entries are refused too: the store's own descriptors never carry them.
    if (ace.type != kAccessAllowedAceType) return false;
    if (is_store_owner(ace.sid)) continue;
    if (mode == AclMode::private_only) return false;
    if ((ace.mask & kWriteLikeRights) != 0) return false;
  }
  return true;
}

}  // namespace managed_v3::private_store
