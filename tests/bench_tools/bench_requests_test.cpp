/*
 * Checks that the bench tools produce input the service's own decoders accept. Specifications of
 * several sizes must pass validate_spec, and each request text must pass the nesting check and
 * decode to its expected op variant. It also checks that frame writes a little-endian length, and
 * that every malformed frame getting past the length rules is refused by the nesting check or by
 * decoding.
 */
#include "tests/bench_tools/bench_requests.h"

#include <gtest/gtest.h>

#include "managed_v3/policy/json_nesting.h"
#include "managed_v3/policy/spec_validation.h"
#include "managed_v3/protocol/limits.h"
#include "managed_v3/protocol/request_json.h"

namespace bench_tools {
namespace {

using managed_v3::decode_request_envelope;

// The benchmarks measure the service's work on requests it accepts: every text must decode and
// every specification must pass validation, or the figures would time a refusal.
TEST(BenchRequests, SpecificationsOfEverySizePassValidation) {
  // 1 and 2 nodes cover the smallest specs, 5 covers each kind once, and 1024 covers the upper
  // size.
  for (std::size_t nodes : {1u, 2u, 5u, 1024u}) {
    SCOPED_TRACE(nodes);
    auto spec = bench_spec(nodes);
    ASSERT_EQ(spec.nodes.size(), nodes);
    EXPECT_TRUE(managed_v3::policy::validate_spec(spec).ok());
  }
}

TEST(BenchRequests, RequestTextsDecodeAsTheirVariant) {
  const managed_v3::StateToken token{std::string(64, 'a'), 3, 7};
  const managed_v3::StopToken stop{std::string(64, 'a'), 7};
  // The 1024-node apply is the largest text these tools produce; it must fit the ordinary request
  // limit, or the service would refuse it by size.
  const auto big = apply_request(9, token, bench_spec(1024), 30000);
  EXPECT_LE(big.size(), managed_v3::kOrdinaryRequestLimit);
  // variant is the expected index of the decoded op: 0 capabilities, 1 status, 2 apply_managed, 3
  // renew, 4 stop, 5 read_nodes, 6 select_node.
  const struct {
    std::string text;
    std::size_t variant;
  } cases[] = {
      {capabilities_request(1), 0},
      {status_request(2), 1},
      {apply_request(3, token, bench_spec(2), 30000), 2},
      {big, 2},
      {renew_request(4, stop), 3},
      {stop_request(5, stop), 4},
      {read_nodes_request(6, token), 5},
      {select_node_request(7, token, "node-1"), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ASSERT_TRUE(managed_v3::policy::check_json_nesting(c.text).ok());
    const auto envelope = decode_request_envelope(c.text);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->op.value.index(), c.variant);
  }
  // Protocol 2 differs from the 3 that the other builders use, so this checks that the number
  // given is carried through to the envelope.
  const auto other = decode_request_envelope(status_request_for_protocol(1, 2));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->protocol, 2);
}

TEST(BenchRequests, FrameCarriesTheLittleEndianLength) {
  const auto bytes = frame(std::string(258, 'x'));
  ASSERT_EQ(bytes.size(), 262u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x01\x00\x00", 4));
}

// Each malformed frame must fail before a reply: by its length, the nesting policy or decoding.
TEST(BenchRequests, MalformedFramesAreRefusedByTheFrameRules) {
  for (const auto& f : malformed_frames()) {
    SCOPED_TRACE(f.name);
    ASSERT_GE(f.bytes.size(), 4u);
    std::uint32_t n = 0;
    // Reassembles the length the same way frame writes it.
    for (int i = 0; i < 4; ++i)
      n |= std::uint32_t(static_cast<unsigned char>(f.bytes[i])) << (8 * i);
    // Frames refused by their length alone (zero, above the limit, or longer than the bytes sent)
    // are skipped here.
    if (n == 0 || n > managed_v3::kOrdinaryRequestLimit || f.bytes.size() - 4 < n) continue;
    const std::string body = f.bytes.substr(4, n);
    const bool refused = !managed_v3::policy::check_json_nesting(body).ok() ||
                         !decode_request_envelope(body).has_value();
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace bench_tools
