#pragma once
// The system side of the trusted walk: no-follow opens, file information, the owner and DACL of
// a component, and the three trusted SIDs.

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "common/win/handles.h"
#include "managed_v3/identity/trusted_entry_rules.h"

namespace managed_v3::identity {

// The owner and DACL of one component, and the descriptor that holds them (freed on drop).
class FileSecurity {
 public:
  // GetSecurityInfo(file, SE_FILE_OBJECT, owner and DACL).
  static FileSecurity query(HANDLE file);
  // The owner and DACL of a descriptor already in hand (LocalAlloc'ed, now owned).
  static FileSecurity from_descriptor(common::win::LocalMemory<void> descriptor);

  std::uint32_t status() const { return status_; }
  bool has_dacl() const { return dacl_ != nullptr; }
  std::optional<std::span<const std::uint8_t>> owner() const;
  std::uint32_t entry_count() const { return dacl_ ? dacl_->AceCount : 0; }
  // GetAce (error: the system error); an entry that reaches past the DACL fails with 0.
  common::Result<std::span<const std::uint8_t>, std::uint32_t> entry(std::uint32_t index) const;

 private:
  std::uint32_t status_ = 0;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
  common::win::LocalMemory<void> descriptor_;
};

// LocalSystem, Administrators and TrustedInstaller, converted from their string forms.
class TrustedSids {
 public:
  static common::Result<TrustedSids, std::uint32_t> build();
  // EqualSid with one of the three. The sid bytes must hold a whole SID.
  bool contains(std::span<const std::uint8_t> sid) const;

 private:
  std::array<common::win::LocalMemory<void>, 3> sids_;
};

struct WinTrustedWalkSystem {
  using Handle = common::win::UniqueHandle;
  using Sids = TrustedSids;

  // READ_CONTROL and FILE_READ_ATTRIBUTES, share read, backup semantics, no reparse follow.
  common::Result<Handle, std::uint32_t> open(const std::u16string& path);
  common::Result<FileFacts, std::uint32_t> information(const Handle& handle);
  FileSecurity security(const Handle& handle) { return FileSecurity::query(handle.get()); }
  common::Result<Sids, std::uint32_t> trusted_sids() { return TrustedSids::build(); }
  bool is_trusted(const Sids& sids, std::span<const std::uint8_t> sid);
};

namespace detail {
using CreateFileFunction = decltype(&::CreateFileW);
// WinTrustedWalkSystem::open with the system's open supplied, so that tests can see its
// arguments: Wine follows a host link whatever the flags, so the no-follow flag shows nowhere else.
common::Result<common::win::UniqueHandle, std::uint32_t> open_component_with(
    CreateFileFunction open, const std::u16string& path);
}  // namespace detail

}  // namespace managed_v3::identity
