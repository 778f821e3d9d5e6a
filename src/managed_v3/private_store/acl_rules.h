#pragma once
// The owner and DACL rules for the store's folders and files, on a plain description of a
// security descriptor so that they can be decided (and tested) without the platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace managed_v3::private_store {

enum class AclMode {
  // Only LocalSystem and Administrators may appear in the DACL.
  private_only,
  // Others may appear with read-type rights only; inherit-only entries are not looked at.
  shared_read,
};

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// GENERIC_ALL, GENERIC_WRITE, WRITE_OWNER, WRITE_DAC, DELETE, FILE_WRITE_ATTRIBUTES,
// FILE_DELETE_CHILD, FILE_WRITE_EA, FILE_APPEND_DATA and FILE_WRITE_DATA.
inline constexpr std::uint32_t kWriteLikeRights = 0x500D0156;
inline constexpr std::uint8_t kAccessAllowedAceType = 0;
inline constexpr std::uint8_t kInheritOnlyAceFlag = 0x08;

struct AceView {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;  // string form, "S-1-..."
};

struct SecurityView {
  std::optional<std::string> owner_sid;  // none: no owner in the descriptor
  // none: a NULL DACL (everyone has full access).
  std::optional<std::vector<AceView>> dacl;
};

bool is_store_owner(std::string_view sid);

bool owner_passes(const SecurityView& security);
bool dacl_passes(const SecurityView& security, AclMode mode);

}  // namespace managed_v3::private_store
