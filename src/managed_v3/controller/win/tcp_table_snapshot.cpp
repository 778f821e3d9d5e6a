#include "managed_v3/controller/win/tcp_table_snapshot.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>

#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/tcp_ownership.h"

namespace managed_v3::controller {

common::IoResult<std::vector<TcpRow>> tcp_table_snapshot() {
  DWORD needed = 0;
  DWORD status =
      ::GetExtendedTcpTable(nullptr, &needed, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  if (status != ERROR_INSUFFICIENT_BUFFER || !acceptable_tcp_table_size(needed))
    return common::fail(controller_failed());

  const DWORD first_size = needed;
  // Rounded up to whole 32-bit words, zero-filled.
  std::vector<std::uint32_t> words((first_size + 3) / 4, 0);
  DWORD reported = static_cast<DWORD>(words.size() * sizeof(std::uint32_t));
  status =
      ::GetExtendedTcpTable(words.data(), &reported, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  if (status != NO_ERROR || reported > first_size) return common::fail(controller_failed());

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
  return parse_tcp_table(std::span<const std::uint8_t>(bytes, words.size() * sizeof(std::uint32_t)),
                         reported);
}

}  // namespace managed_v3::controller
