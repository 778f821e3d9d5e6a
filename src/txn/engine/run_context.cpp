/*
 * Builds the context a staged command starts from. make_absolute gives root and exe_dir absolute
 * form, and the root is then put in canonical form. stage_txid takes the transaction id from the
 * stage folder's name. open_context fills only the root, stage, diagnostics folder and txid,
 * leaving the journal and other fields for later stages.
 */
#include "txn/engine/run_context.h"

#include "common/utf16.h"
#include "txn/engine/canonical_root.h"
#include "txn/engine/diagnostics.h"
#include "txn/fs/path_components.h"
#include "txn/fs/wide_path.h"

namespace txn::engine {

namespace {

common::IoError invalid_input(std::string_view text) {
  return common::io_error(common::IoErrorKind::invalid_input, text);
}

}  // namespace

common::IoResult<sys::Path> make_absolute(sys::FileSystem& fs, const sys::Path& path) {
  if (path.empty()) return common::fail(invalid_input("empty path"));
  if (auto checked = fs::check_wide_path(path); !checked) return common::fail(checked.error());
  // A verbatim path is returned unchanged only after check_wide_path has passed.
  if (fs::is_verbatim(path)) return path;
  return fs.full_path(path);
}

std::optional<std::string> stage_txid(std::u16string_view name) {
  auto text = common::utf16_to_utf8(name);
  // The 16-byte prefix plus 32 digits makes 48 bytes. starts_with is case-sensitive, unlike
  // looks_like_stage, which folds case.
  if (!text || text->size() != kStagePrefix.size() + 32 || !text->starts_with(kStagePrefix)) {
    return std::nullopt;
  }
  std::string txid = text->substr(kStagePrefix.size());
  if (!model::is_txid(txid)) return std::nullopt;
  return txid;
}

common::IoResult<RunContext> open_context(sys::FileSystem& fs, const sys::Path& root,
                                          const sys::Path& exe_dir) {
  auto absolute_root = make_absolute(fs, root);
  if (!absolute_root) return common::fail(std::move(absolute_root).error());
  *absolute_root = canonical_root(fs, *absolute_root);
  auto stage = make_absolute(fs, exe_dir);
  if (!stage) return common::fail(std::move(stage).error());
  // The diagnostics folder is built from the canonical root's parent, not the stage's.
  const auto parent = fs::parent_path(*absolute_root);
  if (!parent) return common::fail(invalid_input("root has no parent"));
  const auto name = fs::file_name(*stage);
  // A stage path with no final name yields no txid and fails as "invalid stage name".
  const auto txid = name ? stage_txid(*name) : std::nullopt;
  if (!txid) return common::fail(invalid_input("invalid stage name"));

  RunContext context;
  context.root = std::move(*absolute_root);
  context.stage = std::move(*stage);
  context.diagnostics_dir = fs::join_path(*parent, kDiagnosticsFolderName);
  context.txid = *txid;
  return context;
}

}  // namespace txn::engine
