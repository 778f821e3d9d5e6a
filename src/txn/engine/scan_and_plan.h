#pragma once
// The planning stage of an apply: the root and the stage folder identified and held open, the
// volume checked, the system's pending renames read, the payload scanned and every payload file
// flushed to disk, the installed tree scanned, the plan built, and the journal written with the
// mark planned; a root that does not exist yet is created then (with the installer's security)
// and marked root_created with its file id. An apply refused before the journal is written has
// changed nothing: no journal, no root.
//
// Crash point: "plan:root_made" (the root created, its mark not yet written).

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/run_context.h"
#include "txn/model/fault.h"
#include "txn/plan/plan.h"
#include "txn/scm/service_query.h"
#include "txn/sys/system.h"

namespace txn::engine {

// Why planning refused; every refusal is in the plan phase.
struct PlanRefusal {
  enum class Class : std::uint8_t { refused, reboot_required };
  Class outcome = Class::refused;
  model::FailureReason reason = model::FailureReason::unsafe_object;
  // The Windows code of the failed step, when it had one.
  std::optional<std::uint32_t> win32;
  // When a name the installer refuses in the installed tree stopped its scan: the folder below
  // the root that holds it (none for the root itself), so that an administrator can find it.
  std::optional<std::string> rel;
  friend bool operator==(const PlanRefusal&, const PlanRefusal&) = default;
};

// installed: the service as read before planning, none when it is not installed. On success the
// context holds the new journal (its marks on disk), the payload size and the obsolete folders.
// A plan whose journal would not leave room for its later marks below journal_limit (the size
// every reader accepts; lowered only by tests) is refused, unsafe_object, before anything is
// written.
common::Result<plan::Plan, PlanRefusal> scan_and_plan(
    sys::System& system, RunContext& context, const std::optional<scm::InstalledService>& installed,
    std::uint64_t journal_limit = kJournalSizeLimit);

}  // namespace txn::engine
