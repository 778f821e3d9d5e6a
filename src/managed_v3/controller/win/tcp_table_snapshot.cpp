/*
 * Reads the system's IPv4 TCP table with two GetExtendedTcpTable calls, a size query and then a
 * fill into a zeroed, word-aligned buffer, and turns it into TcpRow values. When wine_test_profile
 * says the table is read without owners, the basic table class is requested and parsed here with
 * owner 0. Otherwise the owner-PID table goes to parse_tcp_table. Every failure ends as
 * controller_failed.
 */
#include "managed_v3/controller/win/tcp_table_snapshot.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>

#include "common/win/wine_test_profile.h"
#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/tcp_ownership.h"

namespace managed_v3::controller {
namespace {

// Rows of the table without the owner column (five 32-bit fields), each given owner 0.
common::IoResult<std::vector<TcpRow>> parse_rows_without_owner(const std::uint32_t* words,
                                                               std::size_t word_count,
                                                               DWORD reported) {
  constexpr std::size_t kFields = 5;
  // reported must cover the count word and lie inside the buffer: 3 words allow at most 12 bytes.
  if (reported < 4 || reported > word_count * sizeof(std::uint32_t)) {
    return common::fail(controller_failed());
  }
  const std::uint32_t count = words[0];
  // Dividing the bytes after the count by 20 per row bounds count without overflow: 104 reported
  // bytes allow at most 5 rows.
  if (count > (reported - 4) / (kFields * sizeof(std::uint32_t))) {
    return common::fail(controller_failed());
  }
  std::vector<TcpRow> rows(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t* f = words + 1 + std::size_t{i} * kFields;
    rows[i] = TcpRow{f[0], f[1], f[2], f[3], f[4], 0};
  }
  return rows;
}

}  // namespace

common::IoResult<std::vector<TcpRow>> tcp_table_snapshot() {
  const bool without_owners = common::win::wine_test_profile::reads_tcp_table_without_owners();
  const TCP_TABLE_CLASS table_class =
      without_owners ? TCP_TABLE_BASIC_ALL : TCP_TABLE_OWNER_PID_ALL;
  DWORD needed = 0;
  DWORD status = ::GetExtendedTcpTable(nullptr, &needed, FALSE, AF_INET, table_class, 0);
  // Only ERROR_INSUFFICIENT_BUFFER on the null-buffer call yields a size; any other status, or a
  // size acceptable_tcp_table_size refuses, ends here.
  if (status != ERROR_INSUFFICIENT_BUFFER || !acceptable_tcp_table_size(needed))
    return common::fail(controller_failed());

  const DWORD first_size = needed;
  // Rounded up to whole 32-bit words, zero-filled.
  std::vector<std::uint32_t> words((first_size + 3) / 4, 0);
  DWORD reported = static_cast<DWORD>(words.size() * sizeof(std::uint32_t));
  status = ::GetExtendedTcpTable(words.data(), &reported, FALSE, AF_INET, table_class, 0);
  // A fill larger than the first size means the table grew between the calls; it is refused, not
  // retried.
  if (status != NO_ERROR || reported > first_size) return common::fail(controller_failed());
  if (without_owners) return parse_rows_without_owner(words.data(), words.size(), reported);

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
  return parse_tcp_table(std::span<const std::uint8_t>(bytes, words.size() * sizeof(std::uint32_t)),
                         reported);
}

}  // namespace managed_v3::controller
