/*
 * Tests how judge_ownership decides, from TCP table rows, whether the connection in kEnds belongs
 * to the core, and how the raw table is parsed and size-checked. Rows are built in plain numbers
 * and turned into table form by table_address and table_port. judge fixes the ends and an owner
 * check that accepts only kCorePid. The expected outcomes are absent with no core-side row, owned
 * with exactly one good one, and refused for any row with a wrong pid, a wrong state or a
 * duplicate.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "managed_v3/controller/tcp_ownership.h"

namespace {

using namespace managed_v3::controller;

constexpr std::uint32_t kCorePid = 700;
constexpr std::uint16_t kCorePort = 53001;
const ConnectionEnds kEnds{{127, 0, 0, 1}, 61000, kCorePort};

// Writes the state and pid as given and passes addresses and ports through the table conversions,
// so the rows match what parse_tcp_table yields.
TcpRow row(std::uint32_t state, std::array<std::uint8_t, 4> local, std::uint16_t local_port,
           std::array<std::uint8_t, 4> remote, std::uint16_t remote_port, std::uint32_t pid) {
  return TcpRow{state,
                table_address(local),
                table_port(local_port),
                table_address(remote),
                table_port(remote_port),
                pid};
}

TcpRow core_side(std::uint32_t state = kTcpStateEstablished, std::uint32_t pid = kCorePid) {
  return row(state, {127, 0, 0, 1}, kCorePort, {127, 0, 0, 1}, 61000, pid);
}

// The same connection seen from the client's end; it never counts as proof either way.
TcpRow client_side() {
  return row(kTcpStateEstablished, {127, 0, 0, 1}, 61000, {127, 0, 0, 1}, kCorePort, 1);
}

TcpRow listener() {
  // Core's port with an all-zero remote end, which matches no connection ends, so it is ignored.
  return row(2, {127, 0, 0, 1}, kCorePort, {0, 0, 0, 0}, 0, kCorePid);
}

Ownership judge(const std::vector<TcpRow>& rows) {
  return judge_ownership(rows, kEnds, [](std::uint32_t pid) { return pid == kCorePid; });
}

TEST(TcpOwnership, CoreSideOfThisConnectionProvesOwnership) {
  EXPECT_EQ(judge({listener(), client_side(), core_side()}), Ownership::owned);
}

TEST(TcpOwnership, ClientRowAloneIsNotYetProof) {
  EXPECT_EQ(judge({listener(), client_side()}), Ownership::absent);
  EXPECT_EQ(judge({}), Ownership::absent);
}

TEST(TcpOwnership, RowOfAnotherProcessRefuses) {
  EXPECT_EQ(judge({client_side(), core_side(kTcpStateEstablished, 999)}), Ownership::refused);
  // Wine reports owning pid 0: the real check refuses it.
  EXPECT_EQ(judge({core_side(kTcpStateEstablished, 0)}), Ownership::refused);
}

TEST(TcpOwnership, TimeWaitRowRefusesEvenBesideAGoodOne) {
  constexpr std::uint32_t kTimeWait = 11;
  // The bad row refuses whether it comes before or after the good one, so the judge keeps scanning
  // after a match.
  EXPECT_EQ(judge({core_side(kTimeWait), core_side()}), Ownership::refused);
  EXPECT_EQ(judge({core_side(), core_side(kTimeWait)}), Ownership::refused);
}

TEST(TcpOwnership, TwoGoodRowsRefuse) {
  EXPECT_EQ(judge({core_side(), core_side()}), Ownership::refused);
}

TEST(TcpOwnership, OtherConnectionsAreIgnored) {
  const auto other_port =
      row(kTcpStateEstablished, {127, 0, 0, 1}, kCorePort, {127, 0, 0, 1}, 61001, 999);
  const auto other_address =
      row(kTcpStateEstablished, {127, 0, 0, 2}, kCorePort, {127, 0, 0, 1}, 61000, 999);
  const auto other_remote =
      row(kTcpStateEstablished, {127, 0, 0, 1}, kCorePort, {127, 0, 0, 5}, 61000, 999);
  EXPECT_EQ(judge({other_port, other_address, other_remote, core_side()}), Ownership::owned);
}

// The owner check gets the pid exactly as the row reports it, with no filtering of 0 beforehand.
TEST(TcpOwnership, OwnerStandInIsAskedForTheReportedPid) {
  const std::vector<TcpRow> rows{core_side(kTcpStateEstablished, 0)};
  EXPECT_EQ(judge_ownership(rows, kEnds, [](std::uint32_t pid) { return pid == 0; }),
            Ownership::owned);
}

// Lays out a 4-byte count and then one kTcpRowBytes block per row of six native-order uint32
// fields; the count is written apart from the rows so a test can make it disagree.
std::vector<std::uint8_t> table_bytes(std::uint32_t count, const std::vector<TcpRow>& rows) {
  std::vector<std::uint8_t> bytes(4 + rows.size() * kTcpRowBytes);
  std::memcpy(bytes.data(), &count, 4);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t fields[6] = {rows[i].state,       rows[i].local_address,
                                     rows[i].local_port,  rows[i].remote_address,
                                     rows[i].remote_port, rows[i].owning_pid};
    std::memcpy(bytes.data() + 4 + i * kTcpRowBytes, fields, sizeof fields);
  }
  return bytes;
}

TEST(TcpTableParse, CopiesRowsInOrder) {
  const std::vector<TcpRow> rows{listener(), client_side(), core_side()};
  auto bytes = table_bytes(3, rows);
  auto parsed = parse_tcp_table(bytes, static_cast<std::uint32_t>(bytes.size()));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, rows);
}

TEST(TcpTableParse, RefusesACountBeyondTheReportedSize) {
  auto bytes = table_bytes(3, {listener(), client_side(), core_side()});
  // A reported size one byte short of three full rows, and then a count of 4 over only three rows,
  // both fail.
  EXPECT_FALSE(parse_tcp_table(bytes, static_cast<std::uint32_t>(bytes.size()) - 1).ok());
  auto inflated = table_bytes(4, {listener(), client_side(), core_side()});
  EXPECT_FALSE(parse_tcp_table(inflated, static_cast<std::uint32_t>(inflated.size())).ok());
  auto empty = table_bytes(0, {});
  // A count of zero in a 4-byte table is valid and gives no rows.
  auto none = parse_tcp_table(empty, 4);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(TcpTableParse, SizeBounds) {
  // Accepted sizes run from 4, the count alone, up to 4 MiB inclusive.
  EXPECT_FALSE(acceptable_tcp_table_size(3));
  EXPECT_TRUE(acceptable_tcp_table_size(4));
  EXPECT_TRUE(acceptable_tcp_table_size(4u * 1024 * 1024));
  EXPECT_FALSE(acceptable_tcp_table_size(4u * 1024 * 1024 + 1));
}

}  // namespace
