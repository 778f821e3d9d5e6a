/*
 * Builds the paths one operation touches. Each relative path is checked by parse_relative_path and
 * converted to UTF-16 once, then joined to the root, the stage's payload folder and its rollback
 * folder. read_op_states stats the target and the backup relative to their folders through the
 * converted path, so it takes the result of op_paths.
 */
#include "txn/engine/op_paths.h"

#include "common/utf16.h"
#include "txn/fs/errors.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/model/relative_path.h"
#include "txn/plan/scan_map.h"

namespace txn::engine {

common::IoResult<sys::Path> wide_relative_path(std::string_view rel) {
  // Both the rule check and the UTF-8 conversion must pass; either failure gives the same
  // invalid-input error.
  if (model::parse_relative_path(rel)) {
    if (auto wide = common::utf8_to_utf16(rel)) return std::move(*wide);
  }
  return common::fail(
      common::io_error(common::IoErrorKind::invalid_input, fs::kInvalidRelativePath));
}

common::IoResult<OpPaths> op_paths(const RunContext& context, std::string_view rel) {
  auto wide = wide_relative_path(rel);
  if (!wide) return common::fail(std::move(wide).error());
  OpPaths paths;
  paths.target = fs::join_path(context.root, *wide);
  paths.source = fs::join_path(fs::join_path(context.stage, kPayloadFolderName), *wide);
  paths.backup = fs::join_path(rollback_folder(context), *wide);
  paths.rel = std::move(*wide);
  return paths;
}

sys::Path rollback_folder(const RunContext& context) {
  return fs::join_path(context.stage, kRollbackFolderName);
}

sys::Path trash_folder(const RunContext& context) {
  return fs::join_path(context.stage, kTrashFolderName);
}

fs::EntryState retired_entry(const model::Op::Retire& retire) {
  // Any retire kind other than reparse is treated as a file.
  return retire.kind == model::RetireKind::reparse ? fs::EntryState::reparse(retire.old_id)
                                                   : fs::EntryState::file(retire.old_id);
}

common::IoResult<OpStates> read_op_states(sys::FileSystem& fs, const RunContext& context,
                                          const OpPaths& paths) {
  auto target = fs::stat_relative(fs, context.root, paths.rel);
  if (!target) return common::fail(std::move(target).error());
  auto backup = fs::stat_relative(fs, rollback_folder(context), paths.rel);
  if (!backup) return common::fail(std::move(backup).error());
  return OpStates{*target, *backup};
}

bool is_uninstaller(std::string_view rel) {
  // The whole relative path is compared, so "bin/uninstall.exe" does not match.
  return plan::equal_ignore_ascii_case(rel, "uninstall.exe");
}

}  // namespace txn::engine
