/*
 * Checks the client's writer of request envelopes. Each request kind must produce an exact golden
 * text, and that text must decode back, through the service's decoder, to the same envelope. Exact
 * size bounds are also covered: a writer bounded at exactly the text's length succeeds, and one
 * byte less fails with invalid_frame.
 */
#include "managed_v3/client/request_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "managed_v3/protocol/request_json.h"

namespace managed_v3::client {
namespace {

// The full token has generation 7. The stop token carries only the instance and intent epoch,
// which is why renew and stop write a two-field "expected".
const StateToken kToken{"svc-1", 7, 9};
const StopToken kStop{"svc-1", 9};
constexpr const char* kTokenText =
    R"({"service_instance":"svc-1","generation":7,"intent_epoch":9})";

// Writes through a BoundedWriter limited to 8 MiB by default. A write failure is flagged by EXPECT
// while the partial text is still returned.
std::string written(const RequestEnvelope& envelope, std::size_t limit = 8 * 1024 * 1024) {
  policy::BoundedWriter writer(limit);
  EXPECT_TRUE(write_request_envelope(writer, envelope).ok());
  return std::string(writer.text());
}

// The golden envelope around an op: protocol 3, then request_id, then op, in that fixed key order.
std::string envelope_text(const std::string& op, std::uint64_t id = 1) {
  return R"({"protocol":3,"request_id":)" + std::to_string(id) + R"(,"op":)" + op + "}";
}

ManagedRuntimeSpec two_node_spec() {
  ManagedRuntimeSpec spec;
  spec.schema = 2;
  spec.nodes.push_back(ManagedNode{VlessNode{{"a\"b\\c\nd", "h.example", 443},
                                             "id",
                                             VlessFlow::None,
                                             Fingerprint::Firefox,
                                             "sni",
                                             Network::Ws,
                                             std::nullopt}});
  spec.nodes.push_back(ManagedNode{
      Hysteria2Node{{"ünï", "10.0.0.1", 8443}, "pw", "sni", true, std::nullopt, std::nullopt, 5}});
  spec.selected_node = "ünï";
  spec.smart_split = true;
  spec.tun = false;
  return spec;
}

// In this text VlessFlow::None is written as an empty string, and each empty optional is written
// as an explicit null rather than left out.
constexpr const char* kSpecText =
    R"({"schema":2,"nodes":[)"
    R"({"type":"vless","endpoint":{"name":"a\"b\\c\nd","server":"h.example","port":443},)"
    R"("credential_id":"id","flow":"","fingerprint":"firefox","server_name":"sni",)"
    R"("network":"ws","reality":null},)"
    R"({"type":"hysteria2","endpoint":{"name":"ünï","server":"10.0.0.1","port":8443},)"
    R"("password":"pw","server_name":"sni","skip_cert_verify":true,"port_ranges":null,)"
    R"("up_mbps":null,"down_mbps":5}],)"
    R"("selected_node":"ünï","smart_split":true,"tun":false})";

struct GoldenCase {
  const char* name;
  Request op;
  std::string op_text;
};

// Key order inside each op is fixed and checked byte for byte.
TEST(RequestWriter, EveryRequestKindMatchesItsGoldenText) {
  const std::vector<GoldenCase> cases = {
      {"capabilities", Request{Request::Capabilities{}}, R"({"action":"capabilities"})"},
      {"status", Request{Request::Status{}}, R"({"action":"status"})"},
      {"apply without owner",
       Request{Request::ApplyManaged{kToken, two_node_spec(), 60000, std::nullopt}},
       std::string(R"({"action":"apply_managed","expected":)") + kTokenText + R"(,"spec":)" +
           kSpecText + R"(,"lease_ttl_ms":60000})"},
      {"apply with owner 0", Request{Request::ApplyManaged{kToken, two_node_spec(), 5000, 0}},
       std::string(R"({"action":"apply_managed","expected":)") + kTokenText + R"(,"spec":)" +
           kSpecText + R"(,"lease_ttl_ms":5000,"owner_op":0})"},
      {"renew", Request{Request::Renew{kStop}},
       R"({"action":"renew","expected":{"service_instance":"svc-1","intent_epoch":9}})"},
      {"stop without owner", Request{Request::Stop{kStop, std::nullopt}},
       R"({"action":"stop","expected":{"service_instance":"svc-1","intent_epoch":9}})"},
      {"stop with owner", Request{Request::Stop{kStop, 18446744073709551615ULL}},
       R"({"action":"stop","expected":{"service_instance":"svc-1","intent_epoch":9},)"
       R"("owner_op":18446744073709551615})"},
      {"read_nodes", Request{Request::ReadNodes{kToken}},
       std::string(R"({"action":"read_nodes","expected":)") + kTokenText + "}"},
      {"select_node", Request{Request::SelectNode{kToken, "beta"}},
       std::string(R"({"action":"select_node","expected":)") + kTokenText + R"(,"node":"beta"})"},
      {"probe_node",
       Request{Request::ProbeNode{kToken, "a", ProbeTarget::Gstatic, 2500, ProbePriority::Catalog}},
       std::string(R"({"action":"probe_node","expected":)") + kTokenText +
           R"(,"node":"a","target":"gstatic","timeout_ms":2500,"priority":"catalog"})"},
      {"read_metrics", Request{Request::ReadMetrics{kToken}},
       std::string(R"({"action":"read_metrics","expected":)") + kTokenText + "}"},
      {"close_all_connections", Request{Request::CloseAllConnections{kToken}},
       std::string(R"({"action":"close_all_connections","expected":)") + kTokenText + "}"},
      {"close_previous_node_connections",
       Request{Request::ClosePreviousNodeConnections{kToken, "old\x01", "new"}},
       std::string(R"({"action":"close_previous_node_connections","expected":)") + kTokenText +
           R"(,"previous_node":"old\u0001","expected_current_node":"new"})"},
  };
  // Every case uses request id 42, so envelope_text must be given the same id.
  for (const GoldenCase& c : cases) {
    const RequestEnvelope envelope{3, 42, c.op};
    const std::string text = written(envelope);
    EXPECT_EQ(text, envelope_text(c.op_text, 42)) << c.name;
    // The service reads back exactly what was written.
    const auto decoded = decode_request_envelope(text);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(*decoded, envelope) << c.name;
  }
}

// 60 bytes is the exact length of the golden text below:
// {"protocol":3,"request_id":1,"op":{"action":"capabilities"}}.
TEST(RequestWriter, TheFirstCapabilitiesRequestIsSixtyBytes) {
  const std::string text = written(RequestEnvelope{3, 1, Request{Request::Capabilities{}}});
  EXPECT_EQ(text, R"({"protocol":3,"request_id":1,"op":{"action":"capabilities"}})");
  EXPECT_EQ(text.size(), 60u);
}

TEST(RequestWriter, ARequestBeyondTheBoundFailsWithInvalidFrame) {
  ManagedRuntimeSpec spec = two_node_spec();
  const RequestEnvelope envelope{3, 1, Request{Request::ApplyManaged{kToken, spec, 1, 1}}};
  // The unbounded length of this envelope, measured first so that the bound checks below sit
  // exactly at and one under it.
  const std::size_t exact = written(envelope).size();

  policy::BoundedWriter exactly(exact);
  EXPECT_TRUE(write_request_envelope(exactly, envelope).ok());
  // A limit of exact - 1 must fail. This shows the bound counts every byte and that the writer
  // does not truncate.
  policy::BoundedWriter short_by_one(exact - 1);
  auto refused = write_request_envelope(short_by_one, envelope);
  ASSERT_FALSE(refused.ok());
  // An overflow is reported as kind invalid_data with text "invalid_frame", not as a short write.
  EXPECT_EQ(refused.error().text, "invalid_frame");
  EXPECT_EQ(refused.error().kind, common::IoErrorKind::invalid_data);

  // A node name of 8 MiB cannot fit the exchange's bound at all.
  spec.nodes.push_back(
      ManagedNode{TrojanNode{{std::string(8 * 1024 * 1024, 'n'), "h", 1}, "p", "s"}});
  // The limit is 8 * 1024 * 1024 = 8388608 bytes. The added name alone is that many bytes, so the
  // envelope around it cannot fit.
  policy::BoundedWriter bounded(8 * 1024 * 1024);
  EXPECT_FALSE(
      write_request_envelope(bounded, {3, 1, Request{Request::ApplyManaged{kToken, spec, 1, {}}}})
          .ok());
}

}  // namespace
}  // namespace managed_v3::client
