#pragma once
// The system's pending file renames: the pairs that the session manager carries out at the next
// restart (a rename, or a delete when the target is empty), as MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT records them in the REG_MULTI_SZ value PendingFileRenameOperations.
// The engine reads them to refuse a root that a restart would still change.

#include <string>
#include <vector>

#include "common/io_error.h"
#include "txn/sys/registry.h"

namespace txn::registry {

inline constexpr std::u16string_view kSessionManagerKey =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr std::u16string_view kPendingRenamesValue = u"PendingFileRenameOperations";

// One pair as stored (for example with its "\??\" prefix); an empty target means a delete.
struct PendingRename {
  std::u16string source;
  std::u16string target;

  friend bool operator==(const PendingRename&, const PendingRename&) = default;
};

// Parses the raw value: REG_MULTI_SZ ("pending renames are not REG_MULTI_SZ"), even size of at
// least two NUL units ending the data, an even number of strings, no empty source, valid UTF-16
// ("invalid pending rename data").
common::IoResult<std::vector<PendingRename>> parse_pending_renames(const sys::RegistryValue& value);

// Reads and parses the machine's pending renames; a missing value is the empty list.
common::IoResult<std::vector<PendingRename>> pending_file_renames(sys::Registry& system);

}  // namespace txn::registry
