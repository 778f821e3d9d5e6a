/*
 * Runs one installer command per process. The arguments are parsed, the root is made absolute and
 * canonical, the transaction mutex is taken, and the running executable's location is checked;
 * only then does the chosen Commands entry run. Each refusal on the way goes through fatal_exit,
 * which picks the outcome from the exit code and writes a diagnostics record when it can find a
 * base folder. The mutex object lives in main's frame, so it stays held through the command.
 */
#include "bin/installer/install_main.h"

#include <string>

#include "bin/installer/command_line.h"
#include "txn/engine/apply.h"
#include "txn/engine/canonical_root.h"
#include "txn/engine/crash_point.h"
#include "txn/engine/diagnostics.h"
#include "txn/engine/fault_mapping.h"
#include "txn/engine/recover_command.h"
#include "txn/engine/remove_command.h"
#include "txn/engine/repair_command.h"
#include "txn/engine/run_context.h"
#include "txn/fs/path_components.h"
#include "txn/plan/transaction_mutex.h"
#include "txn/sys/program.h"

namespace install {

namespace {

using txn::model::Command;
using txn::model::FailureReason;
using txn::model::InstallOutcome;
using txn::model::InstallStage;

constexpr std::int32_t kRefused = 11;
constexpr std::int32_t kBusy = 12;

// Writes the number in decimal as a Path, one char16_t per ASCII digit: for example, 4812 becomes
// u"4812".
Path u16_decimal(std::uint32_t value) {
  const std::string digits = std::to_string(value);
  return Path(digits.begin(), digits.end());
}

// The path of the repair's own copy: <root>\resources\zelvor-service-install.exe.
Path repair_executable(const Path& root) {
  return txn::fs::join_path(txn::fs::join_path(root, u"resources"), u"zelvor-service-install.exe");
}

}  // namespace

// The record goes under the root's parent. Without a root, the base is the parent of the
// executable's folder. If neither can be found, no record is written and only the code comes back.
int fatal_exit(txn::sys::System& system, Command command, FailureReason reason,
               const std::optional<Path>& root, std::int32_t exit_code) {
  auto record =
      DiagnosticsRecord::start(command, txn::model::kNoTxid,
                               exit_code == kBusy ? InstallOutcome::busy : InstallOutcome::refused);
  record.primary = txn::engine::fault(InstallStage::scan, reason, "early refusal");

  std::optional<Path> base = root ? txn::fs::parent_path(*root) : std::nullopt;
  if (!base) {
    auto executable = system.program.module_file_name();
    if (!executable) return exit_code;
    const auto folder = txn::fs::parent_path(*executable);
    base = folder ? txn::fs::parent_path(*folder) : std::nullopt;
    if (!base) return exit_code;
  }
  // Refusals may run side by side (no mutex is held): each writes through a temporary of its own.
  txn::engine::write_diagnostics(system.files, std::nullopt,
                                 txn::fs::join_path(*base, txn::engine::kDiagnosticsFolderName),
                                 record, u16_decimal(system.program.process_id()));
  return exit_code;
}

// Both checks must hold. The executable's folder and the root must have parents that compare equal
// component by component, and open_context must accept that folder for this root. For example,
// root C:\P\Zelvor with exe_dir C:\P\stage passes the first check.
bool check_stage_location(txn::sys::FileSystem& fs, const Path& root, const Path& exe_dir) {
  if (!txn::fs::optional_components_equal(txn::fs::parent_path(exe_dir),
                                          txn::fs::parent_path(root))) {
    return false;
  }
  return txn::engine::open_context(fs, root, exe_dir).ok();
}

int main(txn::sys::System& system, std::span<const Path> arguments, const Commands& commands) {
  const auto line = parse_command_line(arguments);
  // An unparsable line has no command, so the refusal is recorded as apply.
  if (!line) {
    return fatal_exit(system, Command::apply, FailureReason::invalid_arguments, std::nullopt,
                      kRefused);
  }
  const Command command = line->command;
  auto root = txn::engine::make_absolute(system.files, line->root);
  if (!root) {
    return fatal_exit(system, command, FailureReason::stage_invalid, std::nullopt, kRefused);
  }
  // One form from here on: "C:\P\Zelvor\" and "\\?\C:\P\Zelvor" are the root "C:\P\Zelvor" for the
  // mutex's records, the location checks and every command.
  *root = txn::engine::canonical_root(system.files, *root);

  // Held until this function returns, which ends the process.
  auto mutex = txn::plan::acquire_transaction_mutex(system.program);
  // A busy mutex ends with 12 and a busy record; a failure to take it ends with 11 as a plain
  // refusal.
  switch (mutex.kind) {
    case txn::plan::MutexAcquisition::Kind::acquired:
      break;
    case txn::plan::MutexAcquisition::Kind::busy:
      return fatal_exit(system, command, FailureReason::mutex_failed, *root, kBusy);
    case txn::plan::MutexAcquisition::Kind::failed:
      return fatal_exit(system, command, FailureReason::mutex_failed, *root, kRefused);
  }
  txn::engine::crash_point("mutex_acquired");

  const auto module = system.program.module_file_name();
  if (!module) return fatal_exit(system, command, FailureReason::stage_invalid, *root, kRefused);
  const auto executable = txn::engine::make_absolute(system.files, *module);
  if (!executable) {
    return fatal_exit(system, command, FailureReason::stage_invalid, *root, kRefused);
  }

  // A repair runs only from the copy inside the root and skips the stage-location check, since
  // that copy does not sit in a stage folder beside the root.
  if (command == Command::repair) {
    if (!txn::fs::components_equal(*executable, repair_executable(*root))) {
      return fatal_exit(system, Command::repair, FailureReason::stage_invalid, *root, kRefused);
    }
    return commands.repair(system, *root).exit_code();
  }

  const auto exe_dir = txn::fs::parent_path(*executable);
  if (!exe_dir || !check_stage_location(system.files, *root, *exe_dir)) {
    return fatal_exit(system, command, FailureReason::stage_invalid, *root, kRefused);
  }
  // Repair has already returned above, so its case only breaks and ends with the refusal code
  // after the switch.
  switch (command) {
    case Command::apply:
      return commands.apply(system, *root, *exe_dir).exit_code();
    case Command::recover:
      return commands.recover(system, *root, *exe_dir).exit_code();
    case Command::remove:
      return commands.remove(system, *root, *exe_dir, line->purge_session_vault).exit_code();
    case Command::repair:
      break;
  }
  return kRefused;
}

// Binds each command slot to its engine function.
Commands installed_commands() {
  Commands commands;
  commands.apply = txn::engine::run_apply;
  commands.recover = txn::engine::run_recover;
  commands.remove = txn::engine::run_remove;
  commands.repair = txn::engine::run_repair;
  return commands;
}

}  // namespace install
