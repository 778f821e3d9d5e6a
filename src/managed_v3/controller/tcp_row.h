#pragma once
// One row of the system's IPv4 TCP table with owning process ids, field for field as the system
// returns it (addresses and ports in network byte order, ports in the low 16 bits).

#include <cstdint>

namespace managed_v3::controller {

struct TcpRow {
  std::uint32_t state = 0;
  std::uint32_t local_address = 0;
  std::uint32_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint32_t remote_port = 0;
  std::uint32_t owning_pid = 0;

  friend bool operator==(const TcpRow&, const TcpRow&) = default;
};

inline constexpr std::uint32_t kTcpStateEstablished = 5;
inline constexpr std::uint32_t kTcpRowBytes = 24;

}  // namespace managed_v3::controller
