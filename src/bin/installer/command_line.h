#pragma once
// The installer's command line, after the program name: a command, "--root" and the install
// root, and for a removal optionally "--purge-session-vault" last. Literals compare unit for unit
// (case included); the command must be well-formed text and the root must not be empty nor, when
// it is well-formed text, begin with "--". Every other shape is refused.

#include <optional>
#include <span>

#include "txn/model/outcome.h"
#include "txn/sys/file_system.h"

namespace install {

struct CommandLine {
  txn::model::Command command = txn::model::Command::apply;
  txn::sys::Path root;  // as given
  bool purge_session_vault = false;
};

std::optional<CommandLine> parse_command_line(std::span<const txn::sys::Path> arguments);

}  // namespace install
