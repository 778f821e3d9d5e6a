#pragma once
// The stages of a removal once the service is deleted: end the core processes, let the desktop
// client undo its system changes, retire the installed tree, remove the registry entries, delete
// the uninstaller and the root (or schedule them for deletion at the next restart), and choose the
// outcome: removed (30), removed_reboot_pending (31) or remove_incomplete (32). The removal
// command runs them after deleting the service; the recover command runs them again to carry an
// interrupted removal on.
//
// Every stage decides from the entries as they are now, so running them again is safe: the
// runtime and maintenance stages are skipped when the journal already holds their marks, the
// others find nothing left to do on what is already gone and append their marks again. While the
// stages work on the root they hold it open without delete sharing, so no other process can move
// or delete it; it is closed just before the root's own deletion.

#include <optional>
#include <vector>

#include "txn/engine/run_context.h"
#include "txn/model/diagnostics_record.h"
#include "txn/model/fault.h"
#include "txn/sys/system.h"
#include "txn/tree/tree_report.h"

namespace txn::engine {

// The client's maintenance arguments, one run each: the first always, the second only when the
// journal asks for the session vault to be purged.
inline constexpr std::u16string_view kRestoreSystemProxy = u"--restore-system-proxy";
inline constexpr std::u16string_view kPurgeSessionVault = u"--purge-session-vault";
inline constexpr std::u16string_view kClientFileName = u"zelvor-client.exe";
inline constexpr std::u16string_view kUninstallerFileName = u"uninstall.exe";

// What the tree, registry and final steps leave for the outcome.
struct RemovalState {
  enum class Registry : std::uint8_t { not_tried, done, failed };
  enum class FinalDeletion : std::uint8_t { not_tried, root_attempted, failed };

  // One per retired tree entry, then the uninstaller, the root, and at most one for a pending
  // deletion at restart under the root or the stage's trash.
  std::vector<tree::EntryDisposition> dispositions;
  Registry registry = Registry::not_tried;
  FinalDeletion final_deletion = FinalDeletion::not_tried;
  // The tree report's first failed restart scheduling.
  std::optional<std::uint32_t> schedule_error;
  // The root, held without delete sharing until its deletion.
  sys::FileHandle root;

  bool any(tree::EntryDisposition disposition) const;
};

// Carries the removal on from the marks the context's journal holds: appends marks, fills the
// record's outcome, maintenance runs, holders and paths pending a restart, and adds the faults
// that do not stop it. A returned fault ends the stages (the removal stays incomplete).
std::optional<model::EngineFault> remove_stages(sys::System& system, RunContext& context,
                                                model::DiagnosticsRecord& record);

// The tree's marks and the registry and final deletion steps, over the state the tree stage left.
// A returned fault is a failed mark; the other faults are added to the record and stop the steps.
std::optional<model::EngineFault> remove_finalize(sys::System& system, RunContext& context,
                                                  model::DiagnosticsRecord& record,
                                                  RemovalState& state);

// Deletes the entry by handle after proving it (a folder as a folder, anything else by its kind
// and file id), or schedules it for deletion at restart when it is held, locked, refused or a
// folder not yet empty; in_place when neither worked or its identity could not be proven.
tree::EntryDisposition delete_or_schedule(sys::FileSystem& fs, const sys::Path& path, bool folder);

}  // namespace txn::engine
