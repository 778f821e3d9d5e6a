/*
 * Supplies the Windows operations the trusted walk needs. Each component is opened without
 * following reparse points and with only security-read and attribute access. The walk also gets
 * the component's attributes and link count, its owner and DACL, and the set of trusted SIDs.
 * FileSecurity owns the descriptor that its owner and DACL pointers point into, so those pointers
 * are valid only while it lives. entry checks each ACE against the DACL's size before handing out
 * its bytes.
 */
#include "managed_v3/identity/win/trusted_walk_system.h"

#include <aclapi.h>
#include <sddl.h>

#include "common/win/wine_test_profile.h"

namespace managed_v3::identity {
namespace {

// READ_CONTROL is what GetSecurityInfo needs to read owner and DACL; FILE_READ_ATTRIBUTES serves
// GetFileInformationByHandle.
constexpr DWORD kComponentAccess = READ_CONTROL | FILE_READ_ATTRIBUTES;  // 0x00020080
// Backup semantics lets CreateFileW open folders; opening the reparse point yields the link itself
// rather than its target.
constexpr DWORD kComponentFlags =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;  // 0x02200000
constexpr SECURITY_INFORMATION kOwnerAndDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// build fills sids_ by index from this array, so its three entries match the array's three slots.
constexpr const wchar_t* kTrustedSidTexts[] = {
    L"S-1-5-18",                                                        // LocalSystem
    L"S-1-5-32-544",                                                    // Administrators
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

}  // namespace

FileSecurity FileSecurity::query(HANDLE file) {
  FileSecurity security;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Only owner and DACL are requested; both pointers point into `descriptor`.
  security.status_ = ::GetSecurityInfo(file, SE_FILE_OBJECT, kOwnerAndDacl, &security.owner_,
                                       nullptr, &security.dacl_, nullptr, &descriptor);
  // The descriptor is taken over even on failure, so whatever was allocated is freed.
  security.descriptor_ = common::win::LocalMemory<void>(descriptor);
  // On failure the pointers are cleared, so owner() reports none and has_dacl() is false.
  if (security.status_ != ERROR_SUCCESS) {
    security.owner_ = nullptr;
    security.dacl_ = nullptr;
  }
  return security;
}

FileSecurity FileSecurity::from_descriptor(common::win::LocalMemory<void> descriptor) {
  FileSecurity security;
  security.descriptor_ = std::move(descriptor);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  // A missing descriptor or a failed read yields ERROR_INVALID_SECURITY_DESCR with no owner or
  // DACL.
  if (!security.descriptor_ ||
      !::GetSecurityDescriptorOwner(security.descriptor_.get(), &owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(security.descriptor_.get(), &present, &dacl, &defaulted)) {
    security.status_ = ERROR_INVALID_SECURITY_DESCR;
    return security;
  }
  security.owner_ = owner;
  // An absent DACL is stored as null, the same as a present null DACL, so has_dacl() is false for
  // both.
  security.dacl_ = present ? dacl : nullptr;
  return security;
}

std::optional<std::span<const std::uint8_t>> FileSecurity::owner() const {
  // A SID that fails validation is reported as no owner rather than as bytes.
  if (owner_ == nullptr || !::IsValidSid(owner_)) return std::nullopt;
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(owner_),
                                       ::GetLengthSid(owner_));
}

common::Result<std::span<const std::uint8_t>, std::uint32_t> FileSecurity::entry(
    std::uint32_t index) const {
  // Without a DACL there are no entries to read.
  if (dacl_ == nullptr) return common::fail(std::uint32_t{ERROR_INVALID_ACL});
  void* ace = nullptr;
  if (!::GetAce(dacl_, index, &ace)) return common::fail(std::uint32_t{::GetLastError()});
  // Only bytes inside the DACL are ever read.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(dacl_);
  const auto* at = static_cast<const std::uint8_t*>(ace);
  const std::size_t offset = static_cast<std::size_t>(at - begin);
  // An ACE before the DACL's start, or one whose header would not fit inside it, fails with 0
  // rather than a system error.
  if (at < begin || offset + sizeof(ACE_HEADER) > dacl_->AclSize) {
    return common::fail(std::uint32_t{0});
  }
  const std::size_t size = static_cast<const ACE_HEADER*>(ace)->AceSize;
  // Example: AclSize 28 and an ACE at offset 8 with AceSize 20 ends at 28 and is accepted; AceSize
  // 24 would reach 32 and fails.
  if (size < sizeof(ACE_HEADER) || offset + size > dacl_->AclSize) {
    return common::fail(std::uint32_t{0});
  }
  return std::span<const std::uint8_t>(at, size);
}

common::Result<TrustedSids, std::uint32_t> TrustedSids::build() {
  TrustedSids sids;
  // The first failed conversion returns its system error; slots already converted are freed along
  // with `sids`.
  for (std::size_t i = 0; i < sids.sids_.size(); ++i) {
    if (!::ConvertStringSidToSidW(kTrustedSidTexts[i], sids.sids_[i].put())) {
      return common::fail(std::uint32_t{::GetLastError()});
    }
  }
  return sids;
}

bool TrustedSids::contains(std::span<const std::uint8_t> sid) const {
  // EqualSid's parameter is not const; the bytes are only compared.
  auto* candidate = const_cast<std::uint8_t*>(sid.data());
  for (const auto& trusted : sids_) {
    // Empty slots are skipped rather than compared.
    if (trusted && ::EqualSid(candidate, trusted.get())) return true;
  }
  return false;
}

common::Result<WinTrustedWalkSystem::Handle, std::uint32_t> WinTrustedWalkSystem::open(
    const std::u16string& path) {
  // The production path, which supplies the real CreateFileW.
  return detail::open_component_with(&::CreateFileW, path);
}

common::Result<common::win::UniqueHandle, std::uint32_t> detail::open_component_with(
    CreateFileFunction open, const std::u16string& path) {
  // A NUL would cut the path short and open another entry than the one checked.
  if (path.find(u'\0') != std::u16string::npos) return common::fail(std::uint32_t{0});
  // Each UTF-16 unit widens to one wchar_t.
  const std::wstring wide(path.begin(), path.end());
  // With only read sharing, no one else can hold the entry open for writing or deleting while this
  // handle lives, and an open already held for writing makes this open fail.
  HANDLE handle = open(wide.c_str(), kComponentAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       kComponentFlags, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null.
  if (handle == INVALID_HANDLE_VALUE) return common::fail(std::uint32_t{::GetLastError()});
  return common::win::UniqueHandle(handle);
}

common::Result<FileFacts, std::uint32_t> WinTrustedWalkSystem::information(const Handle& handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return common::fail(std::uint32_t{::GetLastError()});
  }
  // Only the attributes and the link count are passed on to the walk's rules.
  return FileFacts{info.dwFileAttributes, info.nNumberOfLinks};
}

bool WinTrustedWalkSystem::is_trusted(const Sids& sids, std::span<const std::uint8_t> sid) {
  if (sids.contains(sid)) return true;
  // Wine cannot set file owners or DACLs: its one user stands in for the trusted accounts.
  return common::win::wine_test_profile::stands_in_for_trusted_owner(
      const_cast<std::uint8_t*>(sid.data()));
}

}  // namespace managed_v3::identity
