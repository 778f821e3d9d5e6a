/*
 * Applies the store's owner and DACL rules to Windows security data. Owners and allow entries are
 * turned into SID text and AceView records, and the judging is left to is_store_owner and
 * dacl_passes. check_owner_and_acl reads a handle's security with GetSecurityInfo;
 * check_security_descriptor reads a descriptor already in memory. Both fail as UnsafeStorage, and
 * the conversion helpers build the private and shared-read descriptors from SDDL.
 */
#include "managed_v3/private_store/win/security.h"

#include <aclapi.h>
#include <sddl.h>

#include "common/win/text.h"
#include "common/win/wine_test_profile.h"

namespace managed_v3::private_store {
namespace {

using common::fail;
namespace wine_test_profile = common::win::wine_test_profile;

std::optional<std::string> sid_text(PSID sid) {
  // A null or malformed SID gives nothing, which the callers treat as failure.
  if (sid == nullptr || !::IsValidSid(sid)) return std::nullopt;
  common::win::LocalMemory<wchar_t> text;
  if (!::ConvertSidToStringSidW(sid, text.put())) return std::nullopt;
  auto narrowed = common::win::narrow(text.get());
  if (!narrowed) return std::nullopt;
  return std::move(narrowed).value();
}

// The DACL's entries as the rules see them, or nothing when an entry cannot be read.
std::optional<std::vector<AceView>> describe_entries(PACL dacl) {
  std::vector<AceView> entries;
  // A malformed list fails before any entry is read.
  if (!::IsValidAcl(dacl)) return std::nullopt;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* raw = nullptr;
    if (!::GetAce(dacl, index, &raw)) return std::nullopt;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AceView view;
    view.type = header->AceType;
    view.flags = header->AceFlags;
    // Only allow entries carry a mask and SID in the view; other types keep just their type and
    // flags for the rules to judge.
    if (view.type == kAccessAllowedAceType) {
      // Header, mask and at least the fixed part of a SID must fit in the entry.
      constexpr DWORD kSidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
      // The 8 bytes are a SID's fixed part: revision, subauthority count and six-byte authority.
      if (header->AceSize < kSidOffset + 8) return std::nullopt;
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      PSID sid = const_cast<DWORD*>(&ace->SidStart);
      // The SID's full length must fit inside the entry, so a count that runs past it is refused.
      if (!::IsValidSid(sid) || ::GetLengthSid(sid) > header->AceSize - kSidOffset) {
        return std::nullopt;
      }
      auto text = sid_text(sid);
      if (!text) return std::nullopt;
      view.mask = ace->Mask;
      view.sid = std::move(*text);
    }
    entries.push_back(std::move(view));
  }
  return entries;
}

bool dacl_acceptable(PACL dacl, AclMode mode) {
  if (dacl == nullptr) return false;  // a NULL DACL grants everyone everything
  auto entries = describe_entries(dacl);
  if (!entries) return false;
  // The rules receive LocalSystem's SID text together with the described entries.
  return dacl_passes(SecurityView{std::string(kLocalSystemSid), std::move(*entries)}, mode);
}

bool owner_acceptable(PSID owner) {
  auto text = sid_text(owner);
  return text && is_store_owner(*text);
}

}  // namespace

StoreResult<SecurityDescriptor> security_from_sddl(const wchar_t* sddl) {
  SecurityDescriptor descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                              descriptor.put(), nullptr)) {
    // Every conversion failure is reported as UnsafeStorage.
    return fail(ErrorCode::UnsafeStorage);
  }
  return descriptor;
}

StoreResult<SecurityDescriptor> private_security() {
  return security_from_sddl(kPrivateSddl);
}

StoreResult<SecurityDescriptor> shared_read_security() {
  return security_from_sddl(kSharedReadSddl);
}

StoreResult<void> check_security_descriptor(PSECURITY_DESCRIPTOR descriptor, AclMode mode) {
  if (descriptor == nullptr || !::IsValidSecurityDescriptor(descriptor)) {
    return fail(ErrorCode::UnsafeStorage);
  }
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  BOOL dacl_present = FALSE;
  PACL dacl = nullptr;
  BOOL dacl_defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) ||
      !::GetSecurityDescriptorDacl(descriptor, &dacl_present, &dacl, &dacl_defaulted)) {
    return fail(ErrorCode::UnsafeStorage);
  }
  if (!owner_acceptable(owner)) return fail(ErrorCode::UnsafeStorage);
  // A descriptor without a DACL fails just as a NULL DACL does.
  if (!dacl_present || !dacl_acceptable(dacl, mode)) return fail(ErrorCode::UnsafeStorage);
  return {};
}

StoreResult<void> check_owner_and_acl(HANDLE handle, AclMode mode) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  // Owner and dacl point into this buffer and are valid only while it lives.
  common::win::LocalMemory<void> descriptor;
  // Reading the owner and DACL needs READ_CONTROL on the handle.
  const DWORD status = ::GetSecurityInfo(handle, SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, descriptor.put());
  if (status != ERROR_SUCCESS) return fail(ErrorCode::UnsafeStorage);
  // An owner the rules refuse still passes when the wine test profile accepts it.
  if (!owner_acceptable(owner) && !wine_test_profile::stands_in_for_trusted_owner(owner)) {
    return fail(ErrorCode::UnsafeStorage);
  }
  // The DACL check is skipped only when the wine test profile asks for it;
  // check_security_descriptor has no such exception.
  if (!dacl_acceptable(dacl, mode) && !wine_test_profile::skip_file_dacl_check()) {
    return fail(ErrorCode::UnsafeStorage);
  }
  return {};
}

}  // namespace managed_v3::private_store
