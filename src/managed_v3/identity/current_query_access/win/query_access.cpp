/*
 * Gives the interactive SID query rights on the process's own process object and primary token,
 * and proves the change by reading it back. grant_interactive_query_access first requires
 * LocalSystem through check_process_user_is_system, builds the grantee SID and opens its own
 * process and token with read and write-DACL access. grant_query_access then reads both objects'
 * owner and DACL and builds a new DACL for each, with the grantee's entry spliced in. It writes
 * the token first and the process second, rereading each after its write. The byte rules come from
 * query_access_rules; this code makes the Windows calls and copies the bytes.
 */
#include "managed_v3/identity/current_query_access/win/query_access.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/win/process_checks.h"

namespace managed_v3::identity::current_query_access {
namespace {

constexpr SECURITY_INFORMATION kOwnerAndDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
// READ_CONTROL reads the owner and DACL, WRITE_DAC replaces the DACL, and the query right
// completes the process handle's access.
constexpr DWORD kOwnProcessAccess =
    READ_CONTROL | WRITE_DAC | PROCESS_QUERY_LIMITED_INFORMATION;          // 0x00061000
constexpr DWORD kOwnTokenAccess = READ_CONTROL | WRITE_DAC | TOKEN_QUERY;  // 0x00060008
constexpr DWORD kMinTokenDescriptorSize = 20;
constexpr DWORD kMaxTokenDescriptorSize = 65536;
// The interactive SID has one sub-authority, 8 + 4 = 12 bytes; any other reported size is refused.
constexpr DWORD kInteractiveSidSize = 12;
constexpr DWORD kSidBufferSize = 68;

common::Failure<common::IoError> rejected() {
  return common::fail(identity_rejected());
}

// A zeroed buffer of whole 8-byte words, so the structures placed in it are aligned.
std::vector<std::uint64_t> zeroed_words(DWORD size) {
  // (size + 7) / 8 words: 20 bytes become 3 words (24 bytes), never fewer than size.
  return std::vector<std::uint64_t>((size + 7) / 8, 0);
}

std::span<const std::uint8_t> sid_span(PSID sid) {
  return {static_cast<const std::uint8_t*>(sid), ::GetLengthSid(sid)};
}

common::IoResult<SidBytes> sid_bytes_from_string(std::wstring_view text) {
  auto sid = sid_from_string(text);
  if (!sid) return common::fail(std::move(sid).error());
  return copy_sid(sid->get());
}

// The two SIDs whose allow entries may hold rights beyond the mode's wanted ones, built again on
// every call.
common::IoResult<Principals> principals_for(const SidBytes& grantee) {
  auto local_system = sid_bytes_from_string(L"S-1-5-18");
  if (!local_system) return common::fail(std::move(local_system).error());
  auto administrators = sid_bytes_from_string(L"S-1-5-32-544");
  if (!administrators) return common::fail(std::move(administrators).error());
  return Principals{std::move(*local_system), std::move(*administrators), grantee};
}

// The object's security read again after a write: the owner unchanged, the DACL exactly the
// one set, and nothing but the grantee's entry changed against the prior list.
common::IoResult<void> verify_written(HANDLE handle, Mode mode, const ObjectSecurity& prior,
                                      const ACL* written, const SidBytes& grantee) {
  // Rereading applies the same shape rules to what the system now stores; the stored entries must
  // equal, entry for entry, those parsed from the DACL that was set.
  auto now = read_object_security(handle, mode, grantee);
  if (!now) return common::fail(std::move(now).error());
  if (now->owner != prior.owner) return rejected();
  auto set = parse_acl(written, mode, grantee);
  if (!set) return common::fail(std::move(set).error());
  if (now->entries != *set) return rejected();
  return aces_preserved(prior.entries, now->entries, mode, grantee);
}

common::IoResult<void> write_token_dacl(HANDLE token, ACL* dacl) {
  SECURITY_DESCRIPTOR descriptor{};
  // A fresh absolute descriptor carrying only the DACL, written with DACL_SECURITY_INFORMATION
  // alone, so the owner is not part of the write.
  if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE) ||
      !::IsValidSecurityDescriptor(&descriptor) ||
      !::SetKernelObjectSecurity(token, DACL_SECURITY_INFORMATION, &descriptor)) {
    return rejected();
  }
  return {};
}

}  // namespace

common::IoResult<common::win::LocalMemory<void>> sid_from_string(std::wstring_view text) {
  const std::wstring terminated(text);
  // The copy supplies a terminator for the C API; text with an embedded NUL would be cut short
  // there, so it is refused.
  if (terminated.find(L'\0') != std::wstring::npos) return rejected();
  common::win::LocalMemory<void> sid;
  if (!::ConvertStringSidToSidW(terminated.c_str(), sid.put())) return rejected();
  return sid;
}

common::IoResult<SidBytes> copy_sid(PSID sid) {
  // IsValidSid runs before GetLengthSid reads a length from the SID.
  if (sid == nullptr || !::IsValidSid(sid)) return rejected();
  return copy_sid_bytes(sid_span(sid));
}

common::IoResult<void> require_local_system() {
  return check_process_user_is_system(::GetCurrentProcess());
}

common::IoResult<SidBytes> interactive_sid() {
  // 68 bytes hold the largest SID, 15 sub-authorities, and alignas(8) keeps the SID structure
  // aligned.
  alignas(8) std::uint8_t buffer[kSidBufferSize] = {};
  DWORD size = kSidBufferSize;
  if (!::CreateWellKnownSid(WinInteractiveSid, nullptr, buffer, &size) ||
      size != kInteractiveSidSize) {
    return rejected();
  }
  return copy_sid(buffer);
}

common::IoResult<std::vector<AceRecord>> parse_acl(const ACL* dacl, Mode mode,
                                                   const SidBytes& grantee) {
  // IsValidAcl is checked before AclSize is used as the span's length.
  if (dacl == nullptr || !::IsValidAcl(const_cast<ACL*>(dacl))) return rejected();
  auto principals = principals_for(grantee);
  if (!principals) return common::fail(std::move(principals).error());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(dacl),
                                            dacl->AclSize);
  return parse_acl_bytes(bytes, mode, *principals);
}

common::IoResult<ObjectSecurity> parse_security_descriptor(PSECURITY_DESCRIPTOR descriptor,
                                                           Mode mode, const SidBytes& grantee) {
  if (descriptor == nullptr || !::IsValidSecurityDescriptor(descriptor)) return rejected();
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  BOOL dacl_present = FALSE;
  BOOL dacl_defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) ||
      !::GetSecurityDescriptorDacl(descriptor, &dacl_present, &dacl, &dacl_defaulted)) {
    return rejected();
  }
  // A missing or NULL DACL is refused; there is no entry list to check or splice into.
  if (!dacl_present || dacl == nullptr) return rejected();
  if (owner == nullptr || !::IsValidSid(owner)) return rejected();
  auto local_system = sid_from_string(L"S-1-5-18");
  if (!local_system) return common::fail(std::move(local_system).error());
  auto administrators = sid_from_string(L"S-1-5-32-544");
  if (!administrators) return common::fail(std::move(administrators).error());
  // Only LocalSystem or Administrators may own the object.
  if (!::EqualSid(owner, local_system->get()) && !::EqualSid(owner, administrators->get())) {
    return rejected();
  }
  auto entries = parse_acl(dacl, mode, grantee);
  if (!entries) return common::fail(std::move(entries).error());
  auto owner_bytes = copy_sid(owner);
  if (!owner_bytes) return common::fail(std::move(owner_bytes).error());

  ObjectSecurity security;
  security.owner = std::move(*owner_bytes);
  // The parse above requires AclSize to be a multiple of 4, so the words hold the DACL exactly,
  // and dacl_bytes can read its header later.
  security.dacl_words.assign((dacl->AclSize + 3) / 4, 0);
  std::memcpy(security.dacl_words.data(), dacl, dacl->AclSize);
  security.entries = std::move(*entries);
  return security;
}

common::IoResult<ObjectSecurity> read_object_security(HANDLE handle, Mode mode,
                                                      const SidBytes& grantee) {
  // The process object goes through GetSecurityInfo, which allocates the descriptor; the token
  // goes through two GetKernelObjectSecurity calls into a buffer held here.
  if (mode == Mode::process) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD status = ::GetSecurityInfo(handle, SE_KERNEL_OBJECT, kOwnerAndDacl, nullptr,
                                           nullptr, nullptr, nullptr, &raw);
    common::win::LocalMemory<void> descriptor(raw);
    if (status != ERROR_SUCCESS) return rejected();
    return parse_security_descriptor(descriptor.get(), mode, grantee);
  }
  DWORD needed = 0;
  // The size query must fail with ERROR_INSUFFICIENT_BUFFER. Success on a null buffer, another
  // error, or a size outside 20 to 65536 bytes is refused.
  if (::GetKernelObjectSecurity(handle, kOwnerAndDacl, nullptr, 0, &needed) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed < kMinTokenDescriptorSize ||
      needed > kMaxTokenDescriptorSize) {
    return rejected();
  }
  auto buffer = zeroed_words(needed);
  // The buffer is offered at its rounded-up size, which is never below needed.
  const DWORD size = static_cast<DWORD>(buffer.size() * 8);
  if (!::GetKernelObjectSecurity(handle, kOwnerAndDacl, buffer.data(), size, &needed)) {
    return rejected();
  }
  return parse_security_descriptor(buffer.data(), mode, grantee);
}

common::IoResult<common::win::LocalMemory<ACL>> build_dacl_with_ace(const ObjectSecurity& security,
                                                                    Mode mode,
                                                                    const SidBytes& grantee_sid) {
  // The grantee is checked and copied again, so its length is exactly one valid SID.
  auto grantee = copy_sid_bytes(grantee_sid);
  if (!grantee) return common::fail(std::move(grantee).error());
  const auto prior_bytes = security.dacl_bytes();
  // The ACL header must be present before AclSize is read from the stored words.
  if (prior_bytes.size() < sizeof(ACL)) return rejected();
  const std::size_t prior_size = reinterpret_cast<const ACL*>(prior_bytes.data())->AclSize;
  auto plan = plan_dacl_with_ace(security.entries, prior_size, mode, *grantee);
  if (!plan) return common::fail(std::move(plan).error());

  common::win::LocalMemory<ACL> dacl(static_cast<ACL*>(::LocalAlloc(LMEM_FIXED, plan->size)));
  if (!dacl) return rejected();
  const DWORD size = static_cast<DWORD>(plan->size);
  if (!::InitializeAcl(dacl.get(), size, ACL_REVISION)) return rejected();
  const DWORD wanted = rights_of(mode).wanted;
  const auto add_grantee_entry = [&] {
    return ::AddAccessAllowedAceEx(dacl.get(), ACL_REVISION, 0, wanted,
                                   const_cast<std::uint8_t*>(grantee->data())) != FALSE;
  };
  for (std::size_t i = 0; i < security.entries.size(); ++i) {
    // The grantee's entry goes just before the entry at insert_at, after the leading explicit
    // denies; when insert_at equals the count, it is appended after the loop. Each prior entry is
    // copied from its raw bytes, with MAXDWORD appending at the end.
    if (plan->add_entry && i == plan->insert_at && !add_grantee_entry()) return rejected();
    auto& raw = security.entries[i].raw;
    if (!::AddAce(dacl.get(), ACL_REVISION, MAXDWORD, const_cast<std::uint8_t*>(raw.data()),
                  static_cast<DWORD>(raw.size()))) {
      return rejected();
    }
  }
  if (plan->add_entry && plan->insert_at == security.entries.size() && !add_grantee_entry()) {
    return rejected();
  }

  // The built DACL passes the same parse and preservation checks before anything is written.
  auto entries = parse_acl(dacl.get(), mode, *grantee);
  if (!entries) return common::fail(std::move(entries).error());
  auto preserved = aces_preserved(security.entries, *entries, mode, *grantee);
  if (!preserved) return common::fail(std::move(preserved).error());
  return dacl;
}

common::IoResult<void> grant_query_access(HANDLE process, HANDLE token, const SidBytes& grantee) {
  // Both objects are read and both new DACLs built before either write, so a refusal up to here
  // changes nothing.
  auto prior_process = read_object_security(process, Mode::process, grantee);
  if (!prior_process) return common::fail(std::move(prior_process).error());
  auto prior_token = read_object_security(token, Mode::token, grantee);
  if (!prior_token) return common::fail(std::move(prior_token).error());
  auto process_dacl = build_dacl_with_ace(*prior_process, Mode::process, grantee);
  if (!process_dacl) return common::fail(std::move(process_dacl).error());
  auto token_dacl = build_dacl_with_ace(*prior_token, Mode::token, grantee);
  if (!token_dacl) return common::fail(std::move(token_dacl).error());

  // Written even when unchanged; nothing is undone when a later step fails.
  if (auto written = write_token_dacl(token, token_dacl->get()); !written) return written;
  if (auto verified = verify_written(token, Mode::token, *prior_token, token_dacl->get(), grantee);
      !verified) {
    return verified;
  }
  // The process DACL is set only after the token's write has been verified.
  if (::SetSecurityInfo(process, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        process_dacl->get(), nullptr) != ERROR_SUCCESS) {
    return rejected();
  }
  return verify_written(process, Mode::process, *prior_process, process_dacl->get(), grantee);
}

common::IoResult<OwnObjects> open_own_objects() {
  OwnObjects own;
  // A real handle opened by id, holding just the listed access.
  own.process.reset(::OpenProcess(kOwnProcessAccess, FALSE, ::GetCurrentProcessId()));
  if (!own.process) return rejected();
  if (!::OpenProcessToken(::GetCurrentProcess(), kOwnTokenAccess, own.token.put())) {
    return rejected();
  }
  return own;
}

common::IoResult<void> grant_interactive_query_access() {
  // Nothing is read or written unless the process runs as LocalSystem.
  if (auto system = require_local_system(); !system) return system;
  auto grantee = interactive_sid();
  if (!grantee) return common::fail(std::move(grantee).error());
  auto own = open_own_objects();
  if (!own) return common::fail(std::move(own).error());
  return grant_query_access(own->process.get(), own->token.get(), *grantee);
}

}  // namespace managed_v3::identity::current_query_access
