#pragma once
// Where one planned operation works, as the place stage, undo and rollback see it: the entry in
// the install root (target), the new item in the stage's "payload" folder (source), the place in
// the stage's "rollback" folder where the installed entry is kept (backup), and the operation's
// name in the stage's "trash" folder. The relative path is checked with the relative-path rule
// before it is joined to any folder.

#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "txn/engine/run_context.h"
#include "txn/fs/entry_state.h"
#include "txn/model/op.h"
#include "txn/sys/file_system.h"

namespace txn::engine {

inline constexpr std::u16string_view kPayloadFolderName = u"payload";
inline constexpr std::u16string_view kRollbackFolderName = u"rollback";
inline constexpr std::u16string_view kTrashFolderName = u"trash";

struct OpPaths {
  sys::Path rel;     // the relative path as a wide string
  sys::Path target;  // root\rel
  sys::Path source;  // stage\payload\rel
  sys::Path backup;  // stage\rollback\rel
};

// Fails with "invalid relative path" (invalid input) for a path that breaks the rule.
common::IoResult<OpPaths> op_paths(const RunContext& context, std::string_view rel);

// The relative path checked and converted, for joining to a folder.
common::IoResult<sys::Path> wide_relative_path(std::string_view rel);

// stage\rollback and stage\trash.
sys::Path rollback_folder(const RunContext& context);
sys::Path trash_folder(const RunContext& context);

// The entry a retire operation takes away: a file or a reparse point with its old id.
fs::EntryState retired_entry(const model::Op::Retire& retire);

// The states of an operation's target and backup, read without following reparse points.
struct OpStates {
  fs::EntryState target;
  fs::EntryState backup;
};
common::IoResult<OpStates> read_op_states(sys::FileSystem& fs, const RunContext& context,
                                          const OpPaths& paths);

// Whether the relative path is "uninstall.exe", ASCII letters folded.
bool is_uninstaller(std::string_view rel);

}  // namespace txn::engine
