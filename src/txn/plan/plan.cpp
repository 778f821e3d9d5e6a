/*
 * Builds the apply plan from two scans. desired_tree expands the payload into its entries plus
 * every ancestor folder, and build_plan compares that tree with the installed one, collecting
 * operations in five groups. The groups are joined in a fixed order and numbered by position.
 * Installed folders that are no longer wanted become obsolete_dirs instead of operations, and
 * every error carries the relative path involved.
 */
#include "txn/plan/plan.h"

#include <algorithm>
#include <limits>

#include "txn/model/relative_path.h"
#include "txn/plan/orderings.h"

namespace txn::plan {

namespace {

using Kind = fs::EntryKind;

PlanError error(PlanError::Kind kind, std::string_view rel) {
  return {kind, std::string(rel)};
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The tree the payload asks for: its entries, with every folder on the way to one.
common::Result<ScanMap, PlanError> desired_tree(const ScanMap& payload,
                                                std::span<const std::string> excluded) {
  ScanMap desired;
  for (const auto& [key, entry] : payload) {
    // These checks run before exclusion, so an excluded reparse point or non-ASCII key still fails
    // the plan.
    if (entry.kind == Kind::reparse) return common::fail(error(PlanError::Kind::reparse, key));
    if (!is_ascii(key)) return common::fail(error(PlanError::Kind::non_ascii, key));
    if (is_excluded_key(key, excluded)) continue;
    // For "a\b\c.txt" the ancestors "a" and "a\b" are added as folders. Any ancestor the payload
    // already holds as a file is a mismatch.
    for (std::size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
      const std::string ancestor = key.substr(0, at);
      if (!model::parse_relative_path(ancestor)) {
        return common::fail(error(PlanError::Kind::mismatch, key));
      }
      const auto held = desired.find(ancestor);
      if (held == desired.end()) {
        desired.emplace(ancestor, ScanEntry{Kind::directory, {}});
      } else if (held->second.kind == Kind::file) {
        return common::fail(error(PlanError::Kind::mismatch, ancestor));
      }
    }
    const auto held = desired.find(key);
    // A file whose path was already added as an implied folder is a mismatch. Otherwise the
    // payload's own entry replaces whatever is held.
    if (entry.kind == Kind::file && held != desired.end() && held->second.kind == Kind::directory) {
      return common::fail(error(PlanError::Kind::mismatch, key));
    }
    desired.insert_or_assign(key, entry);
  }
  return desired;
}

}  // namespace

common::Result<Plan, PlanError> build_plan(const ScanMap& installed, const ScanMap& payload,
                                           std::span<const std::string> excluded) {
  auto desired = desired_tree(payload, excluded);
  if (!desired) return common::fail(std::move(desired).error());

  // A: reparse points in the way; B: the uninstaller; C: folders; D: files; E: leftovers.
  std::vector<model::Op> retire_first, uninstaller, folders, files, leftovers;
  for (const auto& [key, wanted] : *desired) {
    auto present = installed.find(key);
    // An installed reparse point at a wanted path is retired first and then treated as absent, so
    // the path also gets an Add or a MkDir.
    if (present != installed.end() && present->second.kind == Kind::reparse) {
      retire_first.push_back(
          {model::Op::Retire{0, key, present->second.id, model::RetireKind::reparse}});
      present = installed.end();
    }
    const bool absent = present == installed.end();
    if (wanted.kind == Kind::directory) {
      if (absent) {
        folders.push_back({model::Op::MkDir{0, key}});
      } else if (present->second.kind == Kind::file) {
        return common::fail(error(PlanError::Kind::mismatch, key));
      }
      continue;
    }
    if (!absent && present->second.kind == Kind::directory) {
      return common::fail(error(PlanError::Kind::mismatch, key));
    }
    model::Op op = absent ? model::Op{model::Op::Add{0, key, wanted.id}}
                          : model::Op{model::Op::Replace{0, key, present->second.id, wanted.id}};
    (equal_ignore_ascii_case(key, "uninstall.exe") ? uninstaller : files).push_back(std::move(op));
  }

  Plan plan;
  for (const auto& [key, entry] : installed) {
    // Installed entries that are neither wanted nor excluded are dropped. Folders among them are
    // listed for later removal, and files and reparse points are retired last.
    if (desired->contains(key) || is_excluded_key(key, excluded)) continue;
    if (entry.kind == Kind::directory) {
      plan.obsolete_dirs.push_back(key);
    } else {
      const auto kind =
          entry.kind == Kind::reparse ? model::RetireKind::reparse : model::RetireKind::file;
      leftovers.push_back({model::Op::Retire{0, key, entry.id, kind}});
    }
  }

  // Only folder creations are sorted, so parents are made before children; the other groups keep
  // the order in which they were collected.
  sort_ops_by_depth(folders);
  for (auto* group : {&retire_first, &uninstaller, &folders, &files, &leftovers}) {
    std::ranges::move(*group, std::back_inserter(plan.ops));
  }
  // seq is each op's index in the joined list. An index beyond the uint32 range fails the plan.
  for (std::size_t i = 0; i < plan.ops.size(); ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return common::fail(error(PlanError::Kind::mismatch, plan.ops[i].rel()));
    }
    std::visit([i](auto& op) { op.seq = static_cast<std::uint32_t>(i); }, plan.ops[i].value);
  }
  return plan;
}

}  // namespace txn::plan
