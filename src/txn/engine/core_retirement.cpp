/*
 * Ends every running process proven to be the root's core executable, then checks that no old
 * endpoint is served and no process runs from an image under the root. end_core_processes walks a
 * process snapshot under one deadline. For each entry, examine opens the process, proves it and
 * collects it as a victim, and end_victims then terminates and waits for each victim in order.
 * Victims hold their handle and proof until their process has ended. quiesce_fault maps the
 * resulting error to a fault by matching its text against the two named constants.
 */
#include "txn/engine/core_retirement.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "common/utf16.h"
#include "managed_v3/identity/rejection.h"
#include "txn/engine/path_compare.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/registry/registry.h"
#include "txn/sys/clock.h"
#include "txn/sys/processes.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

namespace {

using Entry = common::IoResult<std::optional<sys::ProcessEntry>>;

// Synchronize lets the handle be waited on, query-limited information lets image_path read the
// image, and terminate lets the process be ended.
constexpr std::uint32_t kVictimAccess =
    sys::kSynchronize | sys::kProcessQueryLimitedInformation | sys::kProcessTerminate;
constexpr std::uint32_t kLongestTerminationWaitMs = 5000;

common::Failure<common::IoError> rejected() {
  return common::fail(managed_v3::identity::identity_rejected());
}

common::Failure<common::IoError> other(std::string_view text) {
  return common::fail(common::io_error(common::IoErrorKind::other, text));
}

// A core process proven by its image, held until it is ended.
struct Victim {
  sys::ProcessHandle process;
  std::uint32_t pid = 0;
  std::unique_ptr<sys::HeldProof> proof;
};

// The snapshot entry's executable name: its field up to the first NUL; none when the field holds
// no NUL or the name is not valid UTF-16.
std::optional<std::u16string_view> exe_name(const sys::ProcessEntry& entry) {
  // Only the part before the first NUL is the name; a field with no NUL yields none, which examine
  // turns into a rejection.
  const std::u16string_view field(entry.exe_file);
  const std::size_t end = field.find(u'\0');
  if (end == std::u16string_view::npos) return std::nullopt;
  const std::u16string_view name = field.substr(0, end);
  if (!common::is_valid_utf16(name)) return std::nullopt;
  return name;
}

bool running(sys::Processes& processes, const sys::ProcessHandle& process) {
  // A zero-millisecond wait that times out means the process has not ended yet; a signalled or
  // failed wait counts as not running.
  return processes.wait(process, 0).kind == sys::WaitResult::Kind::timed_out;
}

// Whole milliseconds left before the deadline, within 1 to 5,000.
std::uint32_t termination_wait_ms(sys::Clock::Duration remaining) {
  // For example, 2.5 s left gives 2500 and 7 s left is capped at 5000; 0.4 ms truncates to 0 and
  // is raised to 1, so the wait is never zero.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(ms, 1, std::int64_t{kLongestTerminationWaitMs}));
}

// One entry of the core walk: adds the process to the victims when it is a running core.
common::IoResult<void> examine(sys::Processes& processes, sys::CoreFile& core,
                               const sys::ProcessEntry& entry, std::vector<Victim>& victims) {
  const auto name = exe_name(entry);
  if (!name) return rejected();
  // Names are compared ignoring ASCII case; any other process is skipped without being opened.
  if (!registry::eq_ignore_ascii_case_wide(*name, kCoreExecutableName)) return {};

  auto process = processes.open_process(entry.process_id, kVictimAccess);
  if (!process) {
    // An invalid-parameter error is taken as the process being gone since the snapshot, so it is
    // skipped; any other open failure rejects.
    if (sys::win32_code(process.error()) == sys::kErrorInvalidParameter) return {};
    return rejected();
  }
  if (!running(processes, *process)) return {};
  auto image = processes.image_path(*process);
  if (!image) return rejected();
  // A proof error fails the walk, while an empty proof means the process is not the root's core
  // file, and it is skipped.
  auto proof = core.prove_process(*image, *process);
  if (!proof) return common::fail(std::move(proof).error());
  if (!*proof) return {};
  victims.push_back(Victim{std::move(*process), entry.process_id, std::move(*proof)});
  // The victim is pushed first, so the 65th proven core is the one that triggers the rejection.
  if (victims.size() > kMaxCoreProcesses) return rejected();
  return {};
}

// Terminates each victim in the order found and waits for its end, within the deadline.
common::IoResult<void> end_victims(sys::System& system, std::vector<Victim>& victims,
                                   sys::Clock::Instant deadline) {
  sys::Processes& processes = system.processes;
  for (Victim& victim : victims) {
    const auto remaining = deadline - system.clock.now();
    // The deadline is checked before each victim, so once the budget is spent the remaining
    // victims are not tried.
    if (remaining <= sys::Clock::Duration::zero()) return rejected();
    // A failed terminate is tolerated when the process has ended meanwhile; it rejects only when
    // the process still runs.
    if (running(processes, victim.process) && !processes.terminate(victim.process, 1) &&
        running(processes, victim.process)) {
      return rejected();
    }
    // The wait must end signalled; a timeout or a failed wait rejects.
    const sys::WaitResult ended = processes.wait(victim.process, termination_wait_ms(remaining));
    if (ended.kind != sys::WaitResult::Kind::signalled) return rejected();
    // Resetting the slot releases the handle and proof as soon as the process is gone.
    victim = Victim{};
  }
  return {};
}

// Phase one: find, prove and end every core process, within the budget.
common::IoResult<void> end_core_processes(sys::System& system, const sys::Path& core_path) {
  sys::Processes& processes = system.processes;
  // One deadline covers both the snapshot walk and every termination.
  const sys::Clock::Instant deadline = system.clock.now() + kCoreRetirementBudget;

  auto elevated = processes.token_elevated();
  if (!elevated || !*elevated) return rejected();
  processes.enable_debug_privilege();

  // The core path must have a file name that is valid UTF-16 before the core file is opened for
  // proving.
  const auto name = fs::file_name(core_path);
  if (!name || !common::is_valid_utf16(*name)) return rejected();
  auto core = processes.open_core_file(core_path);
  if (!core) return rejected();

  auto snapshot = processes.snapshot();
  if (!snapshot) return rejected();
  std::vector<Victim> victims;
  std::size_t examined = 0;
  // Each call answers an error, an empty value at the end of the walk, or an entry.
  for (Entry entry = processes.first_process(*snapshot);;
       entry = processes.next_process(*snapshot)) {
    if (!entry) return rejected();
    if (!entry->has_value()) break;
    // The count is checked before it is incremented, so the 65,537th entry rejects; the deadline
    // also bounds a long walk.
    if (examined == kMaxSnapshotEntries || system.clock.now() >= deadline) return rejected();
    ++examined;
    if (auto checked = examine(processes, **core, **entry, victims); !checked) {
      return checked;
    }
  }
  return end_victims(system, victims, deadline);
}

// The residue scan: no process at all may run from an image below the root.
common::IoResult<void> check_no_process_under_root(sys::Processes& processes,
                                                   const sys::Path& root) {
  // Unlike phase one, this scan passes snapshot errors on unchanged, skips processes it cannot
  // open and examines every entry even after a match.
  auto snapshot = processes.snapshot();
  if (!snapshot) return common::fail(std::move(snapshot).error());
  bool found = false;
  for (Entry entry = processes.first_process(*snapshot);;
       entry = processes.next_process(*snapshot)) {
    if (!entry) return common::fail(std::move(entry).error());
    if (!entry->has_value()) break;
    auto process =
        processes.open_process((*entry)->process_id, sys::kProcessQueryLimitedInformation);
    if (!process) continue;
    auto image = processes.image_path(*process);
    // A process whose image cannot be read does not count as under the root.
    if (image && path_is_under(*image, root)) found = true;
  }
  if (found) return other(kProcessUnderRoot);
  return {};
}

}  // namespace

common::IoResult<void> retire_core_processes(sys::System& system, const sys::Path& root) {
  const sys::Path core_path = fs::join_path(root, kCoreExecutableName);
  // Only a missing core path skips phase one, and with it the elevation check.
  auto state = fs::stat_no_follow(system.files, core_path);
  if (!state) return common::fail(std::move(state).error());
  if (state->kind != fs::EntryKind::missing) {
    if (auto ended = end_core_processes(system, core_path); !ended) return ended;
  }
  // The endpoint check runs whether or not any core was ended.
  if (!system.processes.endpoints_absent()) return other(kEndpointPresent);
  return check_no_process_under_root(system.processes, root);
}

model::EngineFault quiesce_fault(const common::IoError& error) {
  const std::string text = error.to_string();
  model::FailureReason reason = model::FailureReason::core_retire_failed;
  // The reason is chosen by the error's text, so these two texts must come only from the checks
  // that produce them.
  if (text == kProcessUnderRoot) {
    reason = model::FailureReason::process_under_root;
  } else if (text == kEndpointPresent) {
    reason = model::FailureReason::endpoint_present;
  }
  return model::EngineFault{model::InstallStage::quiesce, reason, sys::win32_code(error),
                            std::nullopt};
}

}  // namespace txn::engine
