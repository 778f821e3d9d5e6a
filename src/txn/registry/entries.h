#pragma once
// The install's machine-wide registry entries: the URL protocol "zelvor" with its icon and open
// command, the client key, and the Uninstall entry by which the system lists the install and the
// engine recognises the root it belongs to. Every value is written with read-back; removal leaves
// another install's protocol keys alone and treats missing keys and values as already removed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "txn/registry/registry.h"
#include "txn/sys/file_system.h"

namespace txn::registry {

// The desktop client's application identifier, in reverse-domain form; the URL protocol is
// registered under it.
inline constexpr std::u16string_view kClientApplicationId = u"com.zelvor.desktop";

inline constexpr std::u16string_view kProtocolKey = u"Software\\Classes\\zelvor";
inline constexpr std::u16string_view kIconKey = u"Software\\Classes\\zelvor\\DefaultIcon";
inline constexpr std::u16string_view kCommandKey =
    u"Software\\Classes\\zelvor\\shell\\open\\command";
inline constexpr std::u16string_view kClientKey = u"Software\\Zelvor\\Zelvor";
inline constexpr std::u16string_view kUninstallKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zelvor";

// Writes the fifteen entries in their fixed order, each read back before the next; the first
// failure ends the call and leaves the entries written so far. Fails with "non-Unicode path" for a
// root that is not valid UTF-16 and "payload too large" when the size in KiB does not fit 32 bits
// (after NoModify and NoRepair were written).
common::IoResult<void> write_entries(const Registry& registry, const sys::Path& root,
                                     std::uint64_t payload_size);

// The Uninstall entry's InstallLocation as stored (with the double quotes write_entries puts
// around it), or none when the key or the value is missing.
common::IoResult<std::optional<std::u16string>> read_install_location(const Registry& registry);

// Deletes the protocol keys when their open command names this root's client (ASCII case
// folded), and the client key's default value in any case; missing keys and values are success.
common::IoResult<void> remove_client_keys(const Registry& registry, const sys::Path& root);

// The same two removals in the machine hive with no prefix.
common::IoResult<void> delete_uninstall_key(sys::Registry& system);
common::IoResult<void> remove_machine_client_keys(sys::Registry& system, const sys::Path& root);

}  // namespace txn::registry
