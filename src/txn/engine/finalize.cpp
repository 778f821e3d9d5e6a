/*
 * Runs the part of an apply that comes after its commit. finalize appends a finalizing mark,
 * writes the registry entries, prunes the empty obsolete folders deepest first, then appends a
 * finalized mark. The folder list comes from the context when it holds one. Otherwise
 * scan_obsolete_dirs scans the root (skipping the service data folders) and the stage's payload,
 * and filter_service_owned keeps the installed folders that the payload lacks. Every failure goes
 * through defer, which stores the fault in the context and answers committed_finalize_pending
 * instead of failing the run.
 */
#include "txn/engine/finalize.h"

#include <optional>
#include <string>
#include <vector>

#include "txn/engine/crash_point.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/op_paths.h"
#include "txn/engine/service_data_dirs.h"
#include "txn/fs/delete_by_handle.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/model/path_order.h"
#include "txn/plan/scan.h"
#include "txn/registry/entries.h"
#include "txn/tree/service_owned.h"

namespace txn::engine {

namespace {

using model::InstallOutcome;

// The installed folders the payload lacks, from the disk. A name the installer refuses in the root
// (an editor's "~$" lock file, say) stops the scan; its folder is named in `unsafe_in`.
common::IoResult<std::vector<std::string>> scan_obsolete_dirs(sys::FileSystem& fs,
                                                              const RunContext& context,
                                                              std::string& unsafe_in) {
  // These are the folders the root scan must skip; when they cannot be produced, no scan starts
  // and the error is invalid data.
  const auto exclusions = service_data_dirs();
  if (!exclusions) {
    return common::fail(
        common::io_error(common::IoErrorKind::invalid_data, "invalid generated path"));
  }
  plan::ScanMap installed;
  // Only the root scan receives &unsafe_in, and only it gets the exclusions, so a refused name can
  // only be reported for the root.
  if (auto scanned = plan::scan_payload(fs, context.root, "", installed, *exclusions, &unsafe_in);
      !scanned) {
    return common::fail(std::move(scanned).error());
  }
  plan::ScanMap payload;
  if (auto scanned =
          plan::scan_payload(fs, fs::join_path(context.stage, kPayloadFolderName), "", payload, {});
      !scanned) {
    return common::fail(std::move(scanned).error());
  }
  return tree::filter_service_owned(installed, payload);
}

// Removes the folder when it is empty; a folder that holds anything stays and is not reported.
std::optional<model::EngineFault> prune_folder(sys::FileSystem& fs, const RunContext& context,
                                               const std::string& rel) {
  const auto unsafe = [&](const common::IoError& error) {
    return fault_of(error, InstallStage::finalize, FailureReason::unsafe_object, rel);
  };
  // A relative path that breaks the rule or fails conversion becomes an unsafe_object fault naming
  // rel, before anything is joined to the root.
  auto wide = wide_relative_path(rel);
  if (!wide) return unsafe(wide.error());
  const sys::Path path = fs::join_path(context.root, *wide);
  auto items = fs.list_directory(path);
  if (!items) return unsafe(items.error());
  // A folder that still holds entries is simply kept, so it never holds back finalize.
  if (!items->empty()) return std::nullopt;

  // The folder is opened without following reparse points and checked to still be a directory at
  // that path before the delete by handle; a link or file in its place ends as unsafe_object.
  auto folder = fs::open_no_follow(fs, path, sys::kDelete | sys::kFileReadAttributes);
  if (!folder) return unsafe(folder.error());
  if (auto proven = fs::verify_handle_identity(fs, *folder, fs::EntryState::directory({}), path);
      !proven) {
    return unsafe(proven.error());
  }
  if (auto deleted = fs::delete_by_handle(fs, *folder); !deleted) return unsafe(deleted.error());
  crash_point("finalize:folder_pruned");
  return std::nullopt;
}

InstallOutcome defer(RunContext& context, model::EngineFault fault) {
  context.deferred_fault = std::move(fault);
  return InstallOutcome::committed_finalize_pending;
}

}  // namespace

InstallOutcome finalize(sys::System& system, RunContext& context) {
  const auto journal_fault = [](const common::IoError& error) {
    return fault_of(error, InstallStage::finalize, FailureReason::journal_write_failed);
  };
  // The finalizing mark goes first, so the journal records that finalize began before the registry
  // or any folder changes.
  if (auto marked = append_mark_and_save(system.files, context, model::MarkKind::finalizing);
      !marked) {
    return defer(context, journal_fault(marked.error()));
  }
  if (auto written = registry::write_entries(registry::machine_registry(system.registry),
                                             context.root, context.payload_size);
      !written) {
    return defer(context,
                 fault_of(written.error(), InstallStage::finalize, FailureReason::registry_failed));
  }
  crash_point("finalize:registry_written");

  std::vector<std::string> folders;
  // A list kept in the context is used as it stands; the disk is scanned only without one.
  if (context.obsolete_dirs) {
    folders = *context.obsolete_dirs;
  } else {
    std::string unsafe_in;
    auto scanned = scan_obsolete_dirs(system.files, context, unsafe_in);
    if (!scanned) {
      // The folder that holds a refused name, so that an administrator can find it; none for
      // the root itself.
      return defer(context, fault_of(scanned.error(), InstallStage::finalize,
                                     FailureReason::unsafe_object, refused_name_folder(unsafe_in)));
    }
    folders = std::move(*scanned);
  }
  // Deepest first: with both a\b and a obsolete, a\b goes first, so a can already be empty when
  // its turn comes in the same pass.
  model::sort_paths_deepest_first(folders);
  for (const std::string& rel : folders) {
    if (auto fault = prune_folder(system.files, context, rel)) {
      // The first folder that fails stops the loop; the remaining folders wait for a later run.
      return defer(context, std::move(*fault));
    }
  }

  // The finalized mark is written only once every step above has succeeded.
  if (auto marked = append_mark_and_save(system.files, context, model::MarkKind::finalized);
      !marked) {
    return defer(context, journal_fault(marked.error()));
  }
  return InstallOutcome::committed;
}

}  // namespace txn::engine
