#pragma once
// What one staged command works with, from start to end: the install root, the stage folder it
// runs from and the transaction id in that folder's name, the diagnostics folder beside the
// root, the journal once there is one, and what stages hand on to later ones.
//
// A stage folder lies beside the root and is named ".Zelvor-upgrade-" followed by exactly 32
// lowercase hexadecimal digits (the transaction id), 48 bytes in all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "txn/model/diagnostics_record.h"
#include "txn/model/fault.h"
#include "txn/model/journal.h"
#include "txn/sys/file_system.h"

namespace txn::engine {

inline constexpr std::string_view kStagePrefix = ".Zelvor-upgrade-";

// The answer of a holder query: the processes found, or the query's Windows error.
struct HolderAnswer {
  std::vector<model::HolderProcess> processes;
  std::optional<std::uint32_t> win32;
};

struct RunContext {
  std::optional<model::Journal> journal;
  sys::Path root;             // absolute
  sys::Path stage;            // absolute: the executable's folder
  sys::Path diagnostics_dir;  // the root's parent joined with "Zelvor-Install-Diagnostics"
  std::optional<HolderAnswer> holders;
  std::string txid;
  std::optional<std::vector<std::string>> obsolete_dirs;
  std::optional<model::EngineFault> deferred_fault;
  std::uint64_t payload_size = 0;
};

// A verbatim ("\\?\") path unchanged, any other through GetFullPathNameW; an empty path fails
// with an invalid-input error.
common::IoResult<sys::Path> make_absolute(sys::FileSystem& fs, const sys::Path& path);

// The transaction id of a stage folder's name, none when the name breaks the rule.
std::optional<std::string> stage_txid(std::u16string_view name);

// Builds the context, its root in the canonical form (canonical_root.h). Fails with the first
// error of making root and exe_dir absolute, then "root has no parent" or "invalid stage name"
// (invalid input). That exe_dir lies beside the root is the callers' check.
common::IoResult<RunContext> open_context(sys::FileSystem& fs, const sys::Path& root,
                                          const sys::Path& exe_dir);

}  // namespace txn::engine
