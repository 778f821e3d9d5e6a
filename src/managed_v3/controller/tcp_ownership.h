#pragma once
// The proof that a controller connection was accepted by the core process: the parsing of the
// system's TCP table and the matching of its rows against the connection's two ends.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "managed_v3/controller/tcp_row.h"

namespace managed_v3::controller {

// Largest table the client takes in.
inline constexpr std::uint32_t kMaxTcpTableBytes = 4u * 1024 * 1024;

// Whether a size the system asks for in its first call is acceptable (4 bytes to 4 MiB).
bool acceptable_tcp_table_size(std::uint32_t needed);

// Reads the table that the second call filled: a 32-bit row count, then 24-byte rows in the
// native layout. `reported` is the size the call reported. "controller_failed" when the count
// does not fit.
common::IoResult<std::vector<TcpRow>> parse_tcp_table(std::span<const std::uint8_t> buffer,
                                                      std::uint32_t reported);

// An IPv4 address as the table stores it (network byte order in memory).
std::uint32_t table_address(const std::array<std::uint8_t, 4>& octets);
// A port as the table stores it (network byte order in the low 16 bits).
std::uint32_t table_port(std::uint16_t port);
// The host-order port of a table field.
std::uint16_t port_of(std::uint32_t table_field);

// The connection as the client sees it: its own end and the core's port on 127.0.0.1.
struct ConnectionEnds {
  std::array<std::uint8_t, 4> client_address{};
  std::uint16_t client_port = 0;
  std::uint16_t core_port = 0;
};

enum class Ownership {
  owned,    // exactly one row, the core's side, established and held by the core
  absent,   // the core's row has not appeared yet: look again
  refused,  // a matching row of another state or process, or more than one
};

// Judges one snapshot. `is_core` tells whether a row's owning process id names the core.
Ownership judge_ownership(std::span<const TcpRow> rows, const ConnectionEnds& ends,
                          const std::function<bool(std::uint32_t)>& is_core);

}  // namespace managed_v3::controller
