/*
 * Turns the arguments after the program name into a CommandLine: it checks the count, matches the
 * command against a fixed table, requires "--root" and a non-empty root, and accepts a fourth
 * argument only as the purge flag of a removal. Any other shape yields nullopt.
 */
#include "bin/installer/command_line.h"

#include <array>
#include <string_view>

#include "common/utf16.h"

namespace install {

namespace {

using txn::model::Command;

constexpr std::array<std::pair<std::u16string_view, Command>, 4> kCommands = {{
    {u"--apply", Command::apply},
    {u"--recover", Command::recover},
    {u"--remove", Command::remove},
    {u"--repair", Command::repair},
}};

}  // namespace

std::optional<CommandLine> parse_command_line(std::span<const txn::sys::Path> arguments) {
  if (arguments.size() != 3 && arguments.size() != 4) return std::nullopt;
  CommandLine line;
  const txn::sys::Path& command = arguments[0];
  if (!common::is_valid_utf16(command)) return std::nullopt;
  bool known = false;
  for (const auto& [text, value] : kCommands) {
    if (command == text) {
      line.command = value;
      known = true;
    }
  }
  if (!known || arguments[1] != u"--root") return std::nullopt;
  line.root = arguments[2];
  if (line.root.empty()) return std::nullopt;
  // A root that is not well-formed text skips the "--" test, so only a readable root that starts
  // with "--" is refused here.
  if (common::is_valid_utf16(line.root) && line.root.starts_with(u"--")) return std::nullopt;
  if (arguments.size() == 4) {
    if (arguments[3] != u"--purge-session-vault" || line.command != Command::remove) {
      return std::nullopt;
    }
    line.purge_session_vault = true;
  }
  return line;
}

}  // namespace install
