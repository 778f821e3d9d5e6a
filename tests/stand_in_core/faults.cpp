/*
 * Turns the fault-switch text into a Faults value, one "key=value" per line. Lines ending in CR
 * are trimmed, and lines that are empty, start with '#' or have no '=' are skipped. Unknown keys
 * are ignored. A repeated key overwrites the earlier value, except connection, which appends one
 * FakeConnection per line. Numbers go through a lenient parser, so bad numbers quietly become 0
 * instead of stopping the parse.
 */
#include "faults.h"

#include <sstream>

namespace stand_in_core {
namespace {

std::uint32_t number(const std::string& v) {
  try {
    // stoul takes leading digits, so "12ms" gives 12. Text that does not start with a number
    // throws and gives 0.
    return static_cast<std::uint32_t>(std::stoul(v));
  } catch (...) {
    return 0;
  }
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

Faults parse_faults(const std::string& text) {
  Faults f;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    // The key ends at the first '=', so a value may itself contain '='.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // never_listen and log_requests are on only for "1", and tun_enable is true only for "true".
    // Any other value sets them false; for tun_enable that still overrides the file.
    if (key == "exit_after_ms")
      f.exit_after_ms = number(value);
    else if (key == "crash_times")
      f.crash_times = number(value);
    else if (key == "never_listen")
      f.never_listen = value == "1";
    else if (key == "listen_when_file")
      f.listen_when_file = value;
    else if (key == "mode")
      f.mode = value;
    else if (key == "tun_enable")
      f.tun_enable = value == "true";
    else if (key == "tun_stack")
      f.tun_stack = value;
    else if (key == "selection")
      f.selection = value;
    else if (key == "answer_delay_ms")
      f.answer_delay_ms = number(value);
    else if (key == "slow_path")
      f.slow_path = value;
    else if (key == "malformed_path")
      f.malformed_path = value;
    else if (key == "log_requests")
      f.log_requests = value == "1";
    else if (key == "deep_path")
      f.deep_path = value;
    else if (key == "delay_status")
      f.delay_status = static_cast<std::uint16_t>(number(value));
    else if (key == "delay_ms")
      f.delay_ms = number(value);
    else if (key == "exit_on_path")
      f.exit_on_path = value;
    else if (key == "exit_on_path_after_ms")
      f.exit_on_path_after_ms = number(value);
    else if (key == "hold_connection_ms")
      f.hold_connection_ms = number(value);
    else if (key == "connection") {
      // "c1 A,B" gives the id "c1" and the chains A and B. A value with no space has no chains
      // part and is skipped.
      const auto space = value.find(' ');
      if (space == std::string::npos) continue;
      f.connections.push_back({value.substr(0, space), split(value.substr(space + 1), ',')});
    }
  }
  return f;
}

}  // namespace stand_in_core
