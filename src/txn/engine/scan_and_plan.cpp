#include "txn/engine/scan_and_plan.h"

#include <limits>
#include <string>
#include <vector>

#include "common/utf16.h"
#include "txn/engine/anchor.h"
#include "txn/engine/crash_point.h"
#include "txn/engine/create_dir_with_acl.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/op_paths.h"
#include "txn/engine/path_compare.h"
#include "txn/engine/service_data_dirs.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/fs/trusted_owner.h"
#include "txn/fs/volume.h"
#include "txn/plan/orderings.h"
#include "txn/plan/scan.h"
#include "txn/registry/pending_renames.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

namespace {

using model::FailureReason;
using Refusal = common::Failure<PlanRefusal>;

Refusal refuse(FailureReason reason, std::optional<std::uint32_t> win32 = std::nullopt,
               std::optional<std::string> rel = std::nullopt) {
  return common::fail(PlanRefusal{PlanRefusal::Class::refused, reason, win32, std::move(rel)});
}

Refusal refuse(FailureReason reason, const common::IoError& error,
               std::optional<std::string> rel = std::nullopt) {
  return refuse(reason, sys::win32_code(error), std::move(rel));
}

// A folder opened for its identity (sharing no delete, so it can be neither renamed nor deleted
// while the handle is open) and checked to be the folder at its path.
common::IoResult<sys::FileHandle> hold_folder(sys::FileSystem& fs, const sys::Path& path) {
  auto handle = fs::open_for_identity(fs, path);
  if (!handle) return common::fail(std::move(handle).error());
  if (auto proven = fs::verify_handle_identity(fs, *handle, fs::EntryState::directory({}), path);
      !proven) {
    return common::fail(std::move(proven).error());
  }
  return handle;
}

// Flushes every payload file (checked to be the scanned file) and sums their sizes.
common::IoResult<std::uint64_t> flush_payload(sys::FileSystem& fs, const sys::Path& payload,
                                              const plan::ScanMap& map) {
  std::uint64_t total = 0;
  for (const auto& [rel, entry] : map) {
    if (entry.kind != fs::EntryKind::file) continue;
    auto wide = wide_relative_path(rel);
    if (!wide) return common::fail(std::move(wide).error());
    const sys::Path path = fs::join_path(payload, *wide);
    auto file = fs::open_no_follow(fs, path, sys::kGenericWrite | sys::kFileReadAttributes);
    if (!file) return common::fail(std::move(file).error());
    if (auto proven = fs::verify_handle_identity(fs, *file, fs::EntryState::file(entry.id), path);
        !proven) {
      return common::fail(std::move(proven).error());
    }
    auto size = fs.file_size(*file);
    if (!size) return common::fail(std::move(size).error());
    if (*size > std::numeric_limits<std::uint64_t>::max() - total) {
      return common::fail(
          common::io_error(common::IoErrorKind::invalid_data, "payload size overflow"));
    }
    total += *size;
    if (auto flushed = fs.flush(*file); !flushed) return common::fail(std::move(flushed).error());
  }
  return total;
}

FailureReason plan_error_reason(const plan::PlanError& error) {
  return error.kind == plan::PlanError::Kind::mismatch ? FailureReason::kind_mismatch
                                                       : FailureReason::unsafe_object;
}

// Creates the root with the installer's security and reads back its file id.
common::IoResult<fs::FileId> create_root(sys::FileSystem& fs, const sys::Path& root) {
  if (auto made = create_dir_with_acl(fs, root); !made)
    return common::fail(std::move(made).error());
  crash_point("plan:root_made");
  auto handle = fs::open_no_follow(fs, root, sys::kFileReadAttributes);
  if (!handle) return common::fail(std::move(handle).error());
  if (auto proven = fs::verify_handle_identity(fs, *handle, fs::EntryState::directory({}), root);
      !proven) {
    return common::fail(std::move(proven).error());
  }
  return fs::file_id_of_handle(fs, *handle);
}

}  // namespace

common::Result<plan::Plan, PlanRefusal> scan_and_plan(
    sys::System& system, RunContext& context, const std::optional<scm::InstalledService>& installed,
    std::uint64_t journal_limit) {
  sys::FileSystem& fs = system.files;

  // 1. The root: absent, or a folder of a trusted owner.
  auto root_state = fs::stat_no_follow(fs, context.root);
  if (!root_state) return refuse(FailureReason::unsafe_object, root_state.error());
  const bool root_present = root_state->kind == fs::EntryKind::directory;
  if (root_state->kind != fs::EntryKind::missing && !root_present) {
    return refuse(FailureReason::unsafe_object);
  }
  if (root_present) {
    if (auto trusted = fs::check_trusted_directory_owner(fs, context.root); !trusted) {
      return refuse(FailureReason::unsafe_object, trusted.error());
    }
  }

  // 2. Both folders held until planning ends.
  auto stage_handle = hold_folder(fs, context.stage);
  if (!stage_handle) return refuse(FailureReason::unsafe_object, stage_handle.error());
  std::optional<sys::FileHandle> root_handle;
  if (root_present) {
    auto held = hold_folder(fs, context.root);
    if (!held) return refuse(FailureReason::unsafe_object, held.error());
    root_handle = std::move(*held);
  }

  // 3. The volume.
  const auto parent = fs::parent_path(context.root);
  if (!parent || parent->empty()) return refuse(FailureReason::unsafe_object);
  auto supported = fs::volume_is_supported(fs, *parent);
  if (!supported) return refuse(FailureReason::volume_unsupported, supported.error());
  if (!*supported) return refuse(FailureReason::volume_unsupported);

  // 4. Nothing under the root may wait for a restart.
  auto renames = registry::pending_file_renames(system.registry);
  if (!renames) return refuse(FailureReason::registry_failed, renames.error());
  if (any_rename_under(*renames, context.root)) {
    return common::fail(PlanRefusal{PlanRefusal::Class::reboot_required,
                                    FailureReason::pending_reboot_ops, std::nullopt, std::nullopt});
  }

  // 5, 6. The payload, each file flushed. A refused name in it names no folder: a fault's rel is
  // a path below the root, and the payload is not there yet.
  const sys::Path payload_folder = fs::join_path(context.stage, kPayloadFolderName);
  auto payload = plan::scan_payload_root(fs, payload_folder);
  if (!payload) return refuse(FailureReason::unsafe_object, payload.error());
  auto payload_size = flush_payload(fs, payload_folder, *payload);
  if (!payload_size) return refuse(FailureReason::unsafe_object, payload_size.error());

  // 7, 8, 9. The installed tree and the plan.
  plan::ScanMap installed_map;
  if (root_present) {
    // A name the installer refuses (an editor's "~$" lock file, say) stops the scan; its folder is
    // named, as a recovery's finalize names it.
    std::string unsafe_in;
    auto scanned = plan::scan_payload_root(fs, context.root, &unsafe_in);
    if (!scanned) {
      return refuse(FailureReason::unsafe_object, scanned.error(), refused_name_folder(unsafe_in));
    }
    installed_map = std::move(*scanned);
  }
  const auto excluded = service_data_dirs();
  if (!excluded) return refuse(FailureReason::unsafe_object);
  auto plan = plan::build_plan(installed_map, *payload, *excluded);
  if (!plan) return refuse(plan_error_reason(plan.error()));

  // 10, 11. What the journal records.
  auto root_anchor = anchor_of(fs, context.root, root_present, *parent);
  if (!root_anchor) return refuse(FailureReason::unsafe_object, root_anchor.error());
  auto stage_anchor = anchor_of(fs, context.stage, true, context.stage);
  if (!stage_anchor) return refuse(FailureReason::unsafe_object, stage_anchor.error());

  // 12. The journal, replacing any earlier one.
  model::Journal journal;
  journal.kind = model::JournalKind::apply;
  journal.txid = context.txid;
  journal.root = std::move(*root_anchor);
  journal.stage = std::move(*stage_anchor);
  if (installed) {
    journal.scm_before = installed->config;
    journal.service_running_before = installed->state == scm::ServiceRunState::running;
  }
  journal.generated_before = plan::lookup_ignore_case(*excluded, installed_map);
  journal.ops = plan->ops;
  // A journal too large to be read back would block every later run: refused while nothing is
  // written yet.
  if (!journal_leaves_room(journal, journal_limit)) return refuse(FailureReason::unsafe_object);
  context.journal = std::move(journal);
  context.payload_size = *payload_size;
  context.obsolete_dirs = plan->obsolete_dirs;
  if (auto marked = append_mark_and_save(fs, context, model::MarkKind::planned, journal_limit);
      !marked) {
    return refuse(FailureReason::journal_write_failed, marked.error());
  }

  // 13. A root of our own.
  if (!root_present) {
    auto id = create_root(fs, context.root);
    if (!id) return refuse(FailureReason::unsafe_object, id.error());
    if (auto marked =
            append_mark_and_save(fs, context, model::JournalMark::root_created(*id), journal_limit);
        !marked) {
      return refuse(FailureReason::journal_write_failed, marked.error());
    }
  }
  return std::move(*plan);
}

}  // namespace txn::engine
