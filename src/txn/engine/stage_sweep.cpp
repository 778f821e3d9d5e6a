/*
 * Finds earlier stage folders beside the root, checks each one and holds it open, then retires and
 * deletes them. Checking runs over the whole listing before any retire, so a single failing folder
 * leaves every folder untouched. The held handles keep the checked folders pinned until
 * retire_stage releases each one just before reopening it for delete.
 */
#include "txn/engine/stage_sweep.h"

#include <chrono>
#include <vector>

#include "txn/engine/journal_file.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/fs/trusted_owner.h"
#include "txn/registry/registry.h"
#include "txn/tree/retire_tree.h"

namespace txn::engine {

namespace {

constexpr auto kSweepBudget = std::chrono::seconds(1);

// A checked older stage folder, held open without delete sharing until it is retired.
struct HeldStage {
  sys::Path path;
  fs::FileId id;
  sys::FileHandle handle;
};

// The checks of one older stage folder; none when it passed.
std::optional<HeldStage> check_stage(sys::FileSystem& fs, const sys::Path& path) {
  // Each failed check yields none, which the caller turns into that folder's name as the run's
  // error.
  if (!fs::check_trusted_directory_owner(fs, path)) return std::nullopt;
  auto handle = fs::open_for_identity(fs, path);
  if (!handle || !fs::verify_handle_identity(fs, *handle, fs::EntryState::directory({}), path)) {
    return std::nullopt;
  }
  auto id = fs::file_id_of_handle(fs, *handle);
  if (!id || journal_unfinished(fs, path)) return std::nullopt;
  return HeldStage{path, *id, std::move(*handle)};
}

void retire_stage(sys::System& system, const RunContext& context, HeldStage& stage) {
  fs::TimeBudget budget = kSweepBudget;
  const sys::Path trash = fs::join_path(context.stage, u"trash");
  (void)tree::retire_tree(system, stage.path, {}, trash, budget);
  // The held handle shares no delete, so it is closed before the folder is reopened with DELETE;
  // the file id comparison then shows that the reopened folder is the one that was checked.
  stage.handle.reset();
  auto folder =
      fs::open_no_follow(system.files, stage.path, sys::kDelete | sys::kFileReadAttributes);
  if (!folder) return;
  auto id = fs::file_id_of_handle(system.files, *folder);
  if (!id || *id != stage.id ||
      !fs::verify_handle_identity(system.files, *folder, fs::EntryState::directory({}),
                                  stage.path)) {
    return;
  }
  (void)fs::delete_by_handle(system.files, *folder);
}

}  // namespace

common::Result<void, sys::Path> sweep_old_stages(sys::System& system, const RunContext& context) {
  const auto parent = fs::parent_path(context.root);
  if (!parent || parent->empty()) return common::fail(sys::Path{});
  auto items = system.files.list_directory(*parent);
  if (!items) return common::fail(sys::Path{});
  const sys::Path own = fs::file_name(context.stage).value_or(sys::Path{});

  std::vector<HeldStage> stages;
  for (const sys::ListItem& item : *items) {
    if (!item) return common::fail(sys::Path{});
    // Names that do not parse as a stage id are skipped, and so is the run's own stage, matched
    // with ASCII letter case folded.
    if (!stage_txid(*item) || registry::eq_ignore_ascii_case_wide(*item, own)) continue;
    auto stage = check_stage(system.files, fs::join_path(*parent, *item));
    if (!stage) return common::fail(*item);
    stages.push_back(std::move(*stage));
  }
  for (HeldStage& stage : stages) retire_stage(system, context, stage);
  return {};
}

}  // namespace txn::engine
