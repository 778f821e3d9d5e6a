#pragma once
// The records into which the core's controller answers are decoded, and the one decoding
// procedure every answer goes through: the nesting policy ("invalid_frame"), then a strict read
// of exactly one value of the record's type that skips unknown members ("controller_failed").

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace managed_v3::controller {

// GET /version
struct Version {
  std::string version;
};

// The member "tun" of GET /configs.
struct ReadyTun {
  bool enable = false;
  std::string stack;
  bool auto_route = false;
  bool strict_route = false;
  bool auto_detect_interface = false;
  std::vector<std::string> dns_hijack;
};

// GET /configs
struct ReadyConfig {
  ReadyTun tun;
  std::uint16_t mixed_port = 0;
  bool allow_lan = false;
  bool ipv6 = false;
  std::string mode;
  std::string bind_address;
  std::uint16_t port = 0;
  std::uint16_t socks_port = 0;
  std::uint16_t redir_port = 0;
  std::uint16_t tproxy_port = 0;

  // Whether the core reports the settings the service wrote (mode rule or global, TUN on or off).
  bool matches(bool rule_mode, bool tun_mode) const;
};

// GET /proxies/GLOBAL
struct Selection {
  std::string now;
};

struct HistoryEntry {
  std::uint32_t delay = 0;
  // An RFC 3339 timestamp; absent or null gives none.
  std::optional<std::string> time;
};

struct History {
  std::vector<HistoryEntry> history;
};

// GET /proxies; a name given twice keeps its last value.
struct Proxies {
  std::map<std::string, History> proxies;
};

// GET /proxies/{name}/delay
struct Delay {
  std::uint32_t delay = 0;
};

struct Connection {
  std::string id;
  std::vector<std::string> chains;
};

// GET /connections
struct Connections {
  std::vector<Connection> connections;
};

// One line of GET /traffic.
struct Traffic {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

// One line of GET /memory.
struct Memory {
  std::uint64_t inuse = 0;
};

// Decodes one answer body (or streamed line) as `T`, one of the records above.
template <class T>
common::IoResult<T> decode_answer(std::string_view body);

// The delay of one delay request: a refusal with status 503 or 504 reads as 0, any other failure
// stays the result, and a body is decoded as `Delay`.
common::IoResult<std::uint32_t> decode_delay_reply(const common::IoResult<std::string>& outcome);

}  // namespace managed_v3::controller
