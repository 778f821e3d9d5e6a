#pragma once
// How a run ends: its command and its outcome, and the fixed process exit code of each outcome.
// Committed and repaired share 0; no other code is shared.

#include <cstdint>
#include <string_view>

namespace txn::model {

enum class Command : std::uint8_t { apply, recover, remove, repair };

enum class InstallOutcome : std::uint8_t {
  committed,                   // 0
  repaired,                    // 0
  committed_finalize_pending,  // 5
  rolled_back,                 // 10
  refused,                     // 11
  busy,                        // 12
  reboot_required,             // 13
  recovery_required,           // 14
  nothing_to_recover,          // 15
  recovery_pending,            // 20
  recovery_unsupported,        // 21
  removed,                     // 30
  removed_reboot_pending,      // 31
  remove_incomplete,           // 32
};

std::string_view command_text(Command command);
std::string_view outcome_text(InstallOutcome outcome);
std::int32_t exit_code(InstallOutcome outcome);

}  // namespace txn::model
