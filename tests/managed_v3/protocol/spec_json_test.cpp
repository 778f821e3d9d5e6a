/*
 * Tests decode_managed_runtime_spec and write_managed_runtime_spec. Helpers wrap a single node
 * text in a schema-2 specification, and decode_node returns that node only when the whole
 * specification decodes with exactly one node. Parameterised suites cover each node type in its
 * object and array forms: the "type" tag given as a name or an index and at any key position,
 * optional fields given as null or left out, and the 16-bit port range. Further tests check that
 * values are kept exactly, that the whole specification has an equivalent array form, and that
 * written text decodes back to an equal value. A last test checks that a copied specification
 * shares no storage with its source.
 */
#include "managed_v3/protocol/spec_json.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "managed_v3/json/writer.h"

namespace managed_v3 {
namespace {

// Its array form, ["a","s",443], is what the array-form node cases use as the endpoint.
constexpr std::string_view kEndpoint = R"({"name":"a","server":"s","port":443})";

// Only the node text varies; the other four fields are fixed, so a rejection can come only from
// the node.
std::string spec_with(std::string_view node) {
  return R"({"schema":2,"nodes":[)" + std::string(node) +
         R"(],"selected_node":"a","smart_split":true,"tun":false})";
}

// extra is spliced in just before the closing brace, so it must start with a comma. The default
// sets reality to null, and passing "" leaves the key out entirely.
std::string vless(std::string_view extra = R"(,"reality":null)") {
  return R"({"type":"vless","endpoint":)" + std::string(kEndpoint) +
         R"(,"credential_id":"id","flow":"","fingerprint":"chrome","server_name":"sn",)"
         R"("network":"tcp")" +
         std::string(extra) + "}";
}

// transport and alter_id are spliced in as raw JSON, so cases can pass array forms or out-of-range
// numbers.
std::string vmess(std::string_view transport, std::string_view alter_id = "0") {
  return R"({"type":"vmess","endpoint":)" + std::string(kEndpoint) +
         R"(,"credential_id":"id","alter_id":)" + std::string(alter_id) +
         R"(,"cipher":"auto","tls":true,"transport":)" + std::string(transport) + "}";
}

// tail follows skip_cert_verify and must be empty or start with a comma; it carries the optional
// fields.
std::string hysteria2(std::string_view tail) {
  return R"({"type":"hysteria2","endpoint":)" + std::string(kEndpoint) +
         R"(,"password":"p","server_name":"sn","skip_cert_verify":false)" + std::string(tail) + "}";
}

std::optional<ManagedNode> decode_node(std::string_view node) {
  auto spec = decode_managed_runtime_spec(spec_with(node));
  // A count other than one is also treated as a failure, so an accepted case proves that this very
  // node decoded.
  if (!spec || spec->nodes.size() != 1) return std::nullopt;
  return spec->nodes[0];
}

struct NodeCase {
  std::string name;
  std::string node;
  bool accepted;
};

void PrintTo(const NodeCase& c, std::ostream* os) {
  *os << c.node;
}

class Nodes : public testing::TestWithParam<NodeCase> {};

TEST_P(Nodes, DecodeStrictly) {
  EXPECT_EQ(decode_node(GetParam().node).has_value(), GetParam().accepted);
}

// The cases show these rules. Fields belonging to another kind are refused, and flow is required
// even when it is empty. fingerprint takes a lowercase name or a one-key object with null. type
// may be a lowercase name or an index; index 1 decodes as vmess, index 5 is refused, and the key
// must appear exactly once. Array forms have a fixed length, and an endpoint array needs three
// elements. A transport that takes a path requires one, which may be empty; tcp refuses one.
// alter_id is 16-bit, and up_mbps must not be negative. The hysteria2 array form needs all eight
// elements.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Nodes,
    testing::Values(
        NodeCase{"Vless", vless(), true}, NodeCase{"VlessWithoutReality", vless(""), true},
        NodeCase{"VlessWithReality", vless(R"(,"reality":{"public_key":"k","short_id":"ab"})"),
                 true},
        NodeCase{"VlessRealityMissingShortId", vless(R"(,"reality":{"public_key":"k"})"), false},
        NodeCase{"VlessWithPasswordOfAnotherKind", vless(R"(,"password":"p")"), false},
        NodeCase{"VlessWithoutFlow",
                 R"({"type":"vless","endpoint":)" + std::string(kEndpoint) +
                     R"(,"credential_id":"id","fingerprint":"chrome","server_name":"sn",)"
                     R"("network":"tcp"})",
                 false},
        NodeCase{"VlessFingerprintUnitObject",
                 R"({"type":"vless","endpoint":)" + std::string(kEndpoint) +
                     R"(,"credential_id":"id","flow":"","fingerprint":{"chrome":null},)"
                     R"("server_name":"sn","network":"tcp"})",
                 true},
        NodeCase{"VlessFingerprintObjectWithNumber",
                 R"({"type":"vless","endpoint":)" + std::string(kEndpoint) +
                     R"(,"credential_id":"id","flow":"","fingerprint":{"chrome":1},)"
                     R"("server_name":"sn","network":"tcp"})",
                 false},
        NodeCase{"VlessFingerprintWrongCase",
                 R"({"type":"vless","endpoint":)" + std::string(kEndpoint) +
                     R"(,"credential_id":"id","flow":"","fingerprint":"Chrome",)"
                     R"("server_name":"sn","network":"tcp"})",
                 false},
        NodeCase{"TypeLast",
                 R"({"endpoint":)" + std::string(kEndpoint) +
                     R"(,"password":"p","server_name":"sn","type":"trojan"})",
                 true},
        NodeCase{"TypeByPosition",
                 R"({"type":1,"endpoint":)" + std::string(kEndpoint) +
                     R"(,"credential_id":"id","alter_id":0,"cipher":"auto","tls":true,)"
                     R"("transport":{"type":"tcp"}})",
                 true},
        NodeCase{"TypeBeyondLastKind", R"({"type":5,"endpoint":)" + std::string(kEndpoint) + "}",
                 false},
        NodeCase{"TypeInCapitals",
                 R"({"type":"TROJAN","endpoint":)" + std::string(kEndpoint) +
                     R"(,"password":"p","server_name":"sn"})",
                 false},
        NodeCase{"TypeRepeated",
                 R"({"type":"trojan","type":"trojan","endpoint":)" + std::string(kEndpoint) +
                     R"(,"password":"p","server_name":"sn"})",
                 false},
        NodeCase{
            "TypeMissing",
            R"({"endpoint":)" + std::string(kEndpoint) + R"(,"password":"p","server_name":"sn"})",
            false},
        NodeCase{"TrojanArrayForm", R"(["trojan",["a","s",443],"p","sn"])", true},
        NodeCase{"TrojanArrayFormTooLong", R"(["trojan",["a","s",443],"p","sn",null])", false},
        NodeCase{"EndpointOfTwoElements", R"(["trojan",["a","s"],"p","sn"])", false},
        NodeCase{"SsBlake3", R"(["ss",["a","s",443],"2022-blake3-chacha20-poly1305","k"])", true},
        NodeCase{"SsUnknownCipher", R"(["ss",["a","s",443],"rc4","k"])", false},
        NodeCase{"VmessWs", vmess(R"({"type":"ws","path":"/"})"), true},
        NodeCase{"VmessWsEmptyPath", vmess(R"({"type":"ws","path":""})"), true},
        NodeCase{"VmessWsWithoutPath", vmess(R"({"type":"ws"})"), false},
        NodeCase{"VmessTcpWithPath", vmess(R"({"type":"tcp","path":"/"})"), false},
        NodeCase{"VmessTransportArrayForm", vmess(R"(["ws","/"])"), true},
        NodeCase{"VmessTransportArrayTcpWithElement", vmess(R"(["tcp","/"])"), false},
        NodeCase{"VmessTransportByPosition", vmess(R"({"type":4,"path":"/"})"), true},
        NodeCase{"VmessAlterIdMax", vmess(R"({"type":"h2"})", "65535"), true},
        NodeCase{"VmessAlterIdTooLarge", vmess(R"({"type":"h2"})", "65536"), false},
        NodeCase{"Hysteria2AllNull", hysteria2(R"(,"port_ranges":null,"up_mbps":null)"), true},
        NodeCase{"Hysteria2OptionalsAbsent", hysteria2(""), true},
        NodeCase{"Hysteria2RangesNotAList", hysteria2(R"(,"port_ranges":{})"), false},
        NodeCase{"Hysteria2UpMbpsNegative", hysteria2(R"(,"up_mbps":-1)"), false},
        NodeCase{"Hysteria2SkipCertNotBool",
                 R"(["hysteria2",["a","s",1],"p","sn",0,null,null,null])", false},
        NodeCase{"Hysteria2ArrayMissingOptionals", R"(["hysteria2",["a","s",1],"p","sn",false])",
                 false},
        NodeCase{"Hysteria2ArrayAllFields",
                 R"(["hysteria2",["a","s",1],"p","sn",false,[[1,2]],null,7])", true}),
    [](const auto& info) { return info.param.name; });

struct PortCase {
  std::string port;
  bool accepted;
};

void PrintTo(const PortCase& c, std::ostream* os) {
  *os << c.port;
}

class Ports : public testing::TestWithParam<PortCase> {};

TEST_P(Ports, AreUnsigned16Bit) {
  // The port text is spliced in raw, so non-numeric JSON values can be tried too.
  const std::string node = R"({"type":"trojan","endpoint":{"name":"a","server":"s","port":)" +
                           GetParam().port + R"(},"password":"p","server_name":"sn"})";
  EXPECT_EQ(decode_node(node).has_value(), GetParam().accepted);
}

// Only unsigned integers from 0 to 65535 pass. A negative, a fraction, an exponent, a string or
// null are all refused.
INSTANTIATE_TEST_SUITE_P(Values, Ports,
                         testing::Values(PortCase{"0", true}, PortCase{"65535", true},
                                         PortCase{"65536", false}, PortCase{"-1", false},
                                         PortCase{"443.5", false}, PortCase{"4e2", false},
                                         PortCase{"\"443\"", false}, PortCase{"null", false}));

TEST(SpecDecoding, KeepsValuesExactly) {
  // An empty flow string decodes to VlessFlow::None. Leaving reality out and setting it to null
  // give equal nodes.
  const auto vless_node = decode_node(vless(""));
  ASSERT_TRUE(vless_node);
  const auto& v = std::get<ManagedNode::Vless>(vless_node->value);
  EXPECT_EQ(v.flow, VlessFlow::None);
  EXPECT_FALSE(v.reality.has_value());
  EXPECT_EQ(vless_node->kind(), NodeKind::Vless);
  EXPECT_EQ(vless_node->name(), "a");
  EXPECT_EQ(decode_node(vless(R"(,"reality":null)")), vless_node);

  // Type index 1 resolves to the vmess kind, whose wire_name is "vmess".
  const auto by_position = decode_node(R"({"type":1,"endpoint":)" + std::string(kEndpoint) +
                                       R"(,"credential_id":"id","alter_id":0,"cipher":"auto",)"
                                       R"("tls":true,"transport":{"type":"tcp"}})");
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->kind(), NodeKind::Vmess);
  EXPECT_EQ(wire_name(by_position->kind()), "vmess");

  const auto empty_ranges = decode_node(hysteria2(R"(,"port_ranges":[],"up_mbps":0)"));
  ASSERT_TRUE(empty_ranges);
  const auto& h = std::get<ManagedNode::Hysteria2>(empty_ranges->value);
  ASSERT_TRUE(h.port_ranges.has_value());
  EXPECT_TRUE(h.port_ranges->empty());
  EXPECT_EQ(h.up_mbps, 0u);
  EXPECT_FALSE(h.down_mbps.has_value());
  const auto null_ranges = decode_node(hysteria2(R"(,"port_ranges":null)"));
  ASSERT_TRUE(null_ranges);
  EXPECT_FALSE(std::get<ManagedNode::Hysteria2>(null_ranges->value).port_ranges.has_value());

  // Where the type key appears does not change the decoded value.
  const auto type_last = decode_node(R"({"endpoint":)" + std::string(kEndpoint) +
                                     R"(,"password":"p","server_name":"sn","type":"trojan"})");
  const auto type_first = decode_node(R"({"type":"trojan","endpoint":)" + std::string(kEndpoint) +
                                      R"(,"password":"p","server_name":"sn"})");
  ASSERT_TRUE(type_last);
  EXPECT_EQ(type_last, type_first);
}

TEST(SpecDecoding, ArrayFormOfTheWholeSpecification) {
  const auto object_form = decode_managed_runtime_spec(spec_with(vless()));
  // The array form lists schema, nodes, selected_node, smart_split and tun in that order. The
  // checks below show it needs exactly five elements, while the object form needs all five keys
  // and no extra key, with nodes a list and smart_split a bool.
  const auto array_form = decode_managed_runtime_spec(R"([2,[)" + vless() + R"(],"a",true,false])");
  ASSERT_TRUE(object_form);
  EXPECT_EQ(array_form, object_form);
  EXPECT_FALSE(decode_managed_runtime_spec(R"([2,[)" + vless() + R"(],"a",true,false,1])"));
  EXPECT_FALSE(decode_managed_runtime_spec(R"([2,[)" + vless() + R"(],"a",true])"));
  EXPECT_FALSE(decode_managed_runtime_spec(R"({"schema":2,"nodes":[],"selected_node":"a",)"
                                           R"("smart_split":true})"));
  EXPECT_FALSE(decode_managed_runtime_spec(R"({"schema":2,"nodes":[],"selected_node":"a",)"
                                           R"("smart_split":true,"tun":false,"extra":1})"));
  EXPECT_FALSE(decode_managed_runtime_spec(R"({"schema":2,"nodes":{},"selected_node":"a",)"
                                           R"("smart_split":true,"tun":false})"));
  EXPECT_FALSE(decode_managed_runtime_spec(R"({"schema":2,"nodes":[],"selected_node":"a",)"
                                           R"("smart_split":1,"tun":false})"));
}

TEST(SpecDecoding, NothingIsNormalised) {
  // A schema of 65535 decodes without a range check. selected_node keeps its spaces, capitals and
  // newline, and its escape becomes UTF-8 bytes.
  const auto spec = decode_managed_runtime_spec(
      R"({"schema":65535,"nodes":[],"selected_node":" A\u00e9\n ","smart_split":false,"tun":true})");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->schema, 65535);
  EXPECT_EQ(spec->selected_node, " A\xC3\xA9\n ");
}

// Builds one node of every kind plus a hysteria2 node with an empty range list. A quote in a name
// and a control byte in a path make the writer escape them.
ManagedRuntimeSpec every_kind() {
  ManagedRuntimeSpec spec;
  spec.schema = 2;
  spec.selected_node = "v\"1";
  spec.smart_split = true;
  spec.tun = true;
  // Fields in declared order: endpoint as name, server and port, then credential_id, flow,
  // fingerprint, server_name, network and reality.
  ManagedNode::Vless v{{"v\"1", "host", 443},   "id", VlessFlow::XtlsRprxVision,
                       Fingerprint::Randomized, "sn", Network::Grpc,
                       Reality{"pk", "0a"}};
  ManagedNode::Vmess m{
      {"m", "1.2.3.4", 1},           "id", 65535,
      VmessCipher::Chacha20Poly1305, true, VmessTransport{VmessTransport::Ws{"/p\x01"}}};
  ManagedNode::Trojan t{{"t", "h", 2}, "pw", "sn"};
  ManagedNode::Ss s{{"s", "h", 3}, SsCipher::Blake3Aes256Gcm, "key"};
  // After skip_cert_verify come port_ranges, up_mbps and down_mbps, the same order the canonical
  // text below shows for h_empty. Here up_mbps is empty and down_mbps is 5.
  ManagedNode::Hysteria2 h{{"h", "h", 4}, "pw", "sn", true, std::vector<PortRange>{{1, 2}, {3, 4}},
                           std::nullopt,  5};
  ManagedNode::Hysteria2 h_empty{{"h2", "h", 5},           "pw", "sn",        false,
                                 std::vector<PortRange>{}, 0,    std::nullopt};
  // The nodes end up at indices 0 to 5 in this order; SpecCopy relies on index 4 being h, the node
  // with two ranges.
  for (auto node : {ManagedNode{v}, ManagedNode{m}, ManagedNode{t}, ManagedNode{s}, ManagedNode{h},
                    ManagedNode{h_empty}}) {
    spec.nodes.push_back(node);
  }
  return spec;
}

TEST(SpecWriting, CanonicalFormRoundTrips) {
  const ManagedRuntimeSpec spec = every_kind();
  std::string text;
  json::StringSink sink{text};
  json::Writer writer(sink);
  // The writer reports success through its return value; the text then has to decode to a
  // specification equal to the one written.
  ASSERT_TRUE(write_managed_runtime_spec(writer, spec));
  EXPECT_EQ(decode_managed_runtime_spec(text), spec);
  // Keys in declared order, "type" first, optionals as null, an empty list as [].
  EXPECT_NE(text.find(R"({"type":"hysteria2","endpoint":{"name":"h2","server":"h","port":5},)"
                      R"("password":"pw","server_name":"sn","skip_cert_verify":false,)"
                      R"("port_ranges":[],"up_mbps":0,"down_mbps":null})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("transport":{"type":"ws","path":"/p\u0001"})"), std::string::npos);
}

TEST(SpecCopy, SharesNothingWithItsSource) {
  const ManagedRuntimeSpec original = every_kind();
  ManagedRuntimeSpec copy = original;
  // This changes the first range of the copy's node 4 from {1,2} to {99,2}. The original still
  // equals a fresh every_kind, so neither the node vector nor the optional range list is shared.
  std::get<ManagedNode::Hysteria2>(copy.nodes[4].value).port_ranges->front().first = 99;
  copy.nodes[0] = ManagedNode{ManagedNode::Trojan{}};
  EXPECT_EQ(original, every_kind());
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace managed_v3
