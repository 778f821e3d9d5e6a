#pragma once
// Security descriptors of the store's folders and files, and the owner and DACL check that every
// folder and file the store trusts must pass.

#include <windows.h>

#include "common/result.h"
#include "common/win/handles.h"
#include "managed_v3/identity/win/handle_chain.h"
#include "managed_v3/private_store/acl_rules.h"
#include "managed_v3/protocol/error_code.h"

namespace managed_v3::private_store {

// Open handles that keep a checked path in place for as long as their holder lives.
using HeldHandles = identity::HandleChain;

template <class T>
using StoreResult = common::Result<T, ErrorCode>;

// LocalSystem and Administrators have full control; nothing is inherited from the parent.
inline constexpr const wchar_t* kPrivateSddl = L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// As private, and Users may read and execute.
inline constexpr const wchar_t* kSharedReadSddl =
    L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";

// A self-relative security descriptor converted from SDDL, freed with LocalFree.
class SecurityDescriptor {
 public:
  PSECURITY_DESCRIPTOR get() const { return memory_.get(); }
  void** put() { return memory_.put(); }

 private:
  common::win::LocalMemory<void> memory_;
};

// Converts SDDL (revision 1); unsafe_storage when the conversion fails.
StoreResult<SecurityDescriptor> security_from_sddl(const wchar_t* sddl);
StoreResult<SecurityDescriptor> private_security();
StoreResult<SecurityDescriptor> shared_read_security();

// The owner and DACL of a file or folder handle must satisfy the mode; unsafe_storage otherwise.
StoreResult<void> check_owner_and_acl(HANDLE handle, AclMode mode);

// The same rules applied to a descriptor in memory.
StoreResult<void> check_security_descriptor(PSECURITY_DESCRIPTOR descriptor, AclMode mode);

}  // namespace managed_v3::private_store
