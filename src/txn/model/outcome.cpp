/*
 * Maps commands and outcomes to their texts and exit codes by using the enumeration value as an
 * index into fixed tables. The rows of each table must therefore stay in the order of the
 * enumerations in outcome.h.
 */
#include "txn/model/outcome.h"

#include <array>

namespace txn::model {

namespace {

struct OutcomeRow {
  std::string_view text;
  std::int32_t exit_code;
};

// There is one row per InstallOutcome value, 14 in all; only committed and repaired share code 0.
constexpr std::array<OutcomeRow, 14> kOutcomes = {{
    {"committed", 0},
    {"repaired", 0},
    {"committed_finalize_pending", 5},
    {"rolled_back", 10},
    {"refused", 11},
    {"busy", 12},
    {"reboot_required", 13},
    {"recovery_required", 14},
    {"nothing_to_recover", 15},
    {"recovery_pending", 20},
    {"recovery_unsupported", 21},
    {"removed", 30},
    {"removed_reboot_pending", 31},
    {"remove_incomplete", 32},
}};

constexpr std::array<std::string_view, 4> kCommands = {"apply", "recover", "remove", "repair"};

}  // namespace

std::string_view command_text(Command command) {
  // The value must be one of the four Command enumerators, since it indexes kCommands directly.
  return kCommands[static_cast<std::size_t>(command)];
}

std::string_view outcome_text(InstallOutcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)].text;
}

std::int32_t exit_code(InstallOutcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)].exit_code;
}

}  // namespace txn::model
