#pragma once
// The stand-in core's fault switches, read from "zelvor-mihomo.faults" beside its executable
// (the service starts the core with a bare environment). One "key=value" per line:
//   exit_after_ms=N       exit with code 2, N ms after the start
//   crash_times=K         the first K starts exit with code 3 at once (counted in
//                         "zelvor-mihomo.crashes" beside the executable)
//   never_listen=1        run without ever opening the controller port
//   listen_when_file=NAME open the controller port only once the file NAME exists beside the
//                         executable (looked for every 10 ms)
//   mode=TEXT             report this mode instead of the file's
//   tun_enable=true|false report this TUN state
//   tun_stack=TEXT        report this TUN stack
//   selection=NAME        GLOBAL always reports NAME, whatever was selected
//   answer_delay_ms=N     wait N ms before answering (requests whose path starts with
//   slow_path=PREFIX      PREFIX only, when given)
//   malformed_path=PATH   answer PATH with malformed JSON
//   deep_path=PATH        answer PATH with JSON nested 17 levels deep
//   delay_status=CODE     delay probes answer with this status
//   delay_ms=N            the delay that probes report (default 42)
//   exit_on_path=PATH     exit with code 4 on receiving PATH, after exit_on_path_after_ms,
//                         the connection held open by a short-lived child for
//                         hold_connection_ms
//   connection=ID CHAIN[,CHAIN...]   an open connection (repeatable)
//   log_requests=1        append "t=T pid=P METHOD PATH" (system time, 100-ns units) for each
//                         request to "zelvor-mihomo.requests" beside the executable
// Each start that reaches listening appends a line to "zelvor-mihomo.starts" (see main.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stand_in_core {

struct FakeConnection {
  std::string id;
  std::vector<std::string> chains;
};

struct Faults {
  std::optional<std::uint32_t> exit_after_ms;
  std::uint32_t crash_times = 0;
  bool never_listen = false;
  std::string listen_when_file;
  std::optional<std::string> mode;
  std::optional<bool> tun_enable;
  std::optional<std::string> tun_stack;
  std::optional<std::string> selection;
  std::uint32_t answer_delay_ms = 0;
  std::string slow_path;
  std::string malformed_path;
  std::string deep_path;
  std::uint16_t delay_status = 0;
  std::uint32_t delay_ms = 42;
  std::string exit_on_path;
  std::uint32_t exit_on_path_after_ms = 0;
  std::uint32_t hold_connection_ms = 0;
  std::vector<FakeConnection> connections;
  bool log_requests = false;
};

Faults parse_faults(const std::string& text);

}  // namespace stand_in_core
