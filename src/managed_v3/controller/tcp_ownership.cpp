/*
 * Parses the system's TCP table and judges whether the core side of one loopback connection
 * belongs to the core. parse_tcp_table turns the raw buffer into rows. table_address and
 * table_port put values into the table's network byte order, and port_of reverses that.
 * judge_ownership compares every row with the connection's two ends.
 */
#include "managed_v3/controller/tcp_ownership.h"

#include <bit>
#include <cstring>

#include "managed_v3/controller/errors.h"

namespace managed_v3::controller {
namespace {

std::uint16_t swap_on_little_endian(std::uint16_t v) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
  return v;
}

constexpr std::array<std::uint8_t, 4> kLoopback = {127, 0, 0, 1};

}  // namespace

bool acceptable_tcp_table_size(std::uint32_t needed) {
  return needed >= 4 && needed <= kMaxTcpTableBytes;
}

common::IoResult<std::vector<TcpRow>> parse_tcp_table(std::span<const std::uint8_t> buffer,
                                                      std::uint32_t reported) {
  // The reported size must cover the 4-byte count and lie within the buffer, and the rows of the
  // count must then fit in it. A reported size of 52 allows at most (52 − 4) / 24 = 2 rows.
  if (reported < 4 || reported > buffer.size()) return common::fail(controller_failed());
  std::uint32_t count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  if (count > (reported - 4) / kTcpRowBytes) return common::fail(controller_failed());
  std::vector<TcpRow> rows(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t fields[6];
    std::memcpy(fields, buffer.data() + 4 + std::size_t{i} * kTcpRowBytes, sizeof fields);
    rows[i] = TcpRow{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
  }
  return rows;
}

std::uint32_t table_address(const std::array<std::uint8_t, 4>& octets) {
  std::uint32_t value = 0;
  std::memcpy(&value, octets.data(), sizeof value);
  return value;
}

std::uint32_t table_port(std::uint16_t port) {
  return swap_on_little_endian(port);
}

std::uint16_t port_of(std::uint32_t table_field) {
  return swap_on_little_endian(static_cast<std::uint16_t>(table_field & 0xFFFF));
}

Ownership judge_ownership(std::span<const TcpRow> rows, const ConnectionEnds& ends,
                          const std::function<bool(std::uint32_t)>& is_core) {
  const std::uint32_t loopback = table_address(kLoopback);
  const std::uint32_t client = table_address(ends.client_address);
  std::size_t passed = 0;
  for (const TcpRow& row : rows) {
    // Only the core's side of this very connection matches; the client's own row has the two
    // ends the other way round.
    const bool matches =
        row.local_address == loopback && port_of(row.local_port) == ends.core_port &&
        row.remote_address == client && port_of(row.remote_port) == ends.client_port;
    if (!matches) continue;
    // Any matching row that is not established or not held by the core refuses at once, before
    // later rows are looked at.
    if (row.state != kTcpStateEstablished || !is_core(row.owning_pid)) return Ownership::refused;
    ++passed;
  }
  if (passed > 1) return Ownership::refused;
  return passed == 1 ? Ownership::owned : Ownership::absent;
}

}  // namespace managed_v3::controller
