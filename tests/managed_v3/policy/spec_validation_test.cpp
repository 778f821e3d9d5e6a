/*
 * Tests validate_spec and is_valid_server_host against the rules a managed spec must meet: a
 * supported schema, 1 to 1024 nodes, unique and well-formed node names, valid hosts and ports,
 * per-kind credential and option formats, and a selection naming an existing node. error_of
 * reduces each result to an optional error code. run_node_cases applies one change per case to a
 * copy of a valid base node. The tests also pin which error wins: an unsupported schema before
 * anything else, and node errors before an unknown selection.
 */
#include "managed_v3/policy/spec_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "spec_fixtures.h"

namespace {

using namespace managed_v3;
using namespace managed_v3::policy;
using namespace managed_v3::policy::testing;

// Success becomes nullopt, so each expectation compares against nullopt or a single ErrorCode.
std::optional<ErrorCode> error_of(ManagedRuntimeSpec spec) {
  auto result = validate_spec(std::move(spec));
  if (result) return std::nullopt;
  return result.error();
}

// Unlike the core-config helper, no Hysteria2 port ranges or bandwidth are set here.
ManagedRuntimeSpec every_kind() {
  return spec_of({node(vless()), node(vmess()), node(trojan()), node(ss()), node(hysteria2())},
                 "trojan-node");
}

// Every optional field is set and both flags are flipped from the fixture defaults.
TEST(ValidateSpec, PassesEveryKindUnchanged) {
  ManagedRuntimeSpec spec = every_kind();
  auto& h = std::get<Hysteria2Node>(spec.nodes[4].value);
  h.port_ranges = std::vector<PortRange>{{443, 443}, {20000, 20100}};
  h.up_mbps = 50;
  h.down_mbps = 200;
  spec.smart_split = false;
  spec.tun = true;
  auto result = validate_spec(spec);
  ASSERT_TRUE(result);
  // The validated spec must equal the input, so validation passes values through rather than
  // normalising them.
  EXPECT_EQ(*result, spec);
}

TEST(ValidateSpec, SchemaIsDecidedFirst) {
  for (std::uint16_t schema : {0, 1, 3, 65535}) {
    // An empty node list and an unknown selection are each invalid, yet every bad schema reports
    // UnsupportedSchema, so the schema is checked first.
    ManagedRuntimeSpec empty = spec_of({}, "missing");
    empty.schema = schema;
    EXPECT_EQ(error_of(empty), ErrorCode::UnsupportedSchema) << schema;
  }
  // With spec_of's schema 2, the same empty spec gives InvalidManagedSpec instead.
  EXPECT_EQ(error_of(spec_of({}, "missing")), ErrorCode::InvalidManagedSpec);
}

TEST(ValidateSpec, NodeCountIsOneTo1024) {
  std::vector<ManagedNode> nodes;
  // Names are numbered so the 1024 nodes don't collide; the 1025th node alone makes the spec fail.
  for (int i = 0; i < 1024; ++i) nodes.push_back(node(trojan("node " + std::to_string(i))));
  EXPECT_EQ(error_of(spec_of(nodes)), std::nullopt);
  nodes.push_back(node(trojan("one too many")));
  EXPECT_EQ(error_of(spec_of(nodes)), ErrorCode::InvalidManagedSpec);
}

struct NameCase {
  std::string name;
  bool passes;
};

// Reserved names are matched case-sensitively ("global" passes, "GLOBAL" fails). The length limit
// is 1024 bytes. Empty names, tab, DEL, the two-byte NEL control and truncated UTF-8 fail, while a
// no-break space and multi-byte text pass.
TEST(ValidateSpec, NodeNames) {
  const NameCase cases[] = {
      {"global", true},
      {"Direct", true},
      {"reject-drop", true},
      {"GLOBAL", false},
      {"DIRECT", false},
      {"REJECT-DROP", false},
      {"Zelvor-Desktop", false},
      {"Auto", false},
      {"PASS", false},
      {"Proxy", false},
      {"REJECT", false},
      {"COMPATIBLE", false},
      {std::string(1024, 'n'), true},
      {std::string(1025, 'n'), false},
      {"", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"nel\xC2\x85", false},
      {"nbsp\xC2\xA0ok", true},
      {"Tōkyō 東京 \xF0\x9F\x9A\x80", true},
      {"bad utf8 \xC3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    // The "x" given to spec_of is overwritten on the next line. Selecting the node's own name
    // means only the name rule can fail.
    auto spec = spec_of({node(trojan(c.name))}, "x");
    spec.selected_node = c.name;
    EXPECT_EQ(error_of(spec),
              c.passes ? std::nullopt : std::optional<ErrorCode>(ErrorCode::InvalidManagedSpec));
  }
}

// Names that differ only in case are distinct; an exact byte match is a duplicate.
TEST(ValidateSpec, NamesMustDifferByteForByte) {
  EXPECT_EQ(error_of(spec_of({node(trojan("Tokyo")), node(ss("tokyo"))})), std::nullopt);
  EXPECT_EQ(error_of(spec_of({node(trojan("Tokyo")), node(ss("Tokyo"))})),
            ErrorCode::InvalidManagedSpec);
}

struct HostCase {
  std::string host;
  bool passes;
};

// Total 130 gives 63 a's, a dot, 63 a's, a dot and "aa": 63 + 1 + 63 + 1 + 2 = 130.
std::string labels_of_length(std::size_t total) {
  // Labels of 63 characters joined by dots, cut to the total length.
  std::string host;
  while (host.size() < total) {
    if (!host.empty()) host += '.';
    host += std::string(63, 'a');
  }
  host.resize(total);
  // A cut right after a dot, such as total 64, would leave a trailing dot. Turning that dot into
  // 'b' keeps the length while ending in a valid one-byte label.
  if (host.back() == '.') host.back() = 'b';
  return host;
}

// Hosts pass as dotted labels of ASCII letters, digits and inner hyphens, 1 to 63 bytes each and
// 253 in total, with no empty label. They also pass as four decimal parts up to 255 with no
// leading zeros. Text made only of digits and dots must be such an address, so "1234" fails while
// "1.2.3.a" is read as labels.
TEST(ServerHost, Rule) {
  const HostCase cases[] = {
      {"example.com", true},
      {"EXAMPLE.COM", true},
      {"a", true},
      {"xn--bcher-kva.example", true},
      {"1host.example", true},
      {labels_of_length(253), true},
      {labels_of_length(254), false},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {"-start.example", false},
      {"end-.example", false},
      {"example.com.", false},
      {".example.com", false},
      {"a..b", false},
      {"under_score.example", false},
      {"host:443", false},
      {"::1", false},
      {"[::1]", false},
      {"", false},
      {"caf\xC3\xA9.example", false},
      {"192.0.2.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"192.168.01.1", false},
      {"192.168.1", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"1234", false},
      {"1.2.3.4.", false},
      {"1.2.3.a", true},  // not all digits: taken as labels
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_server_host(c.host), c.passes) << c.host;
  }
}

// The server host follows the same rule as above, and the port must be 1 to 65535.
TEST(ValidateSpec, EndpointServerAndPort) {
  auto bad_server = trojan();
  bad_server.endpoint.server = "bad_host";
  EXPECT_EQ(error_of(spec_of({node(bad_server)})), ErrorCode::InvalidManagedSpec);
  auto port_zero = trojan();
  port_zero.endpoint.port = 0;
  EXPECT_EQ(error_of(spec_of({node(port_zero)})), ErrorCode::InvalidManagedSpec);
  auto port_max = trojan();
  port_max.endpoint.port = 65535;
  EXPECT_EQ(error_of(spec_of({node(port_max)})), std::nullopt);
}

struct NodeCase {
  const char* name;
  std::function<void(ManagedNode&)> change;
  bool passes;
};

template <class Kind>
std::function<void(ManagedNode&)> on(std::function<void(Kind&)> change) {
  return [change](ManagedNode& n) { change(std::get<Kind>(n.value)); };
}

void run_node_cases(ManagedNode base, const std::vector<NodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of base, so changes never build up across cases.
    ManagedNode changed = base;
    c.change(changed);
    // A one-node spec selects that node, so only the changed field can make it fail.
    EXPECT_EQ(error_of(spec_of({changed})),
              c.passes ? std::nullopt : std::optional<ErrorCode>(ErrorCode::InvalidManagedSpec));
  }
}

TEST(ValidateSpec, VlessCredentialAndReality) {
  using V = VlessNode;
  std::string key = kRealityKey;
  std::string standard_alphabet = key;
  // Mapping '-' to '+' and '_' to '/' gives the same key in the standard base64 alphabet, which
  // must be refused.
  for (char& c : standard_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string loose_bits = key;
  // 43 characters carry 258 bits for a 32-byte key's 256, so the last character has 2 spare bits
  // that must be zero.
  loose_bits.back() = 'l';  // same bytes' text with a non-zero unused bit
  // The UUID must be the hyphenated 8-4-4-4-12 form, in either case. The Reality short id must be
  // 0 to 16 hex digits in pairs. The key must be exactly 32 bytes of unpadded base64url.
  run_node_cases(
      node(vless()),
      {
          {"base", on<V>([](V&) {}), true},
          {"upper-case uuid",
           on<V>([](V& n) { n.credential_id = "6F1C3A2E-9B7D-4E21-8A55-0C3D9E7F1B24"; }), true},
          {"uuid without hyphens",
           on<V>([](V& n) { n.credential_id = "6fd189775f153ef618ee67c12a821a41"; }), false},
          {"uuid in braces",
           on<V>([](V& n) { n.credential_id = "{6f1c3a2e-9b7d-4e21-8a55-0c3d9e7f1b24}"; }), false},
          {"uuid with a misplaced hyphen",
           on<V>([](V& n) { n.credential_id = "6f1c3a2-e9b7d-4e21-8a55-0c3d9e7f1b24"; }), false},
          {"bad server name", on<V>([](V& n) { n.server_name = "bad..name"; }), false},
          {"no reality", on<V>([](V& n) { n.reality.reset(); }), true},
          {"key with trailing =", on<V>([key](V& n) { n.reality->public_key = key + "="; }), false},
          {"key in the standard alphabet",
           on<V>([standard_alphabet](V& n) { n.reality->public_key = standard_alphabet; }), false},
          {"key with loose bits", on<V>([loose_bits](V& n) { n.reality->public_key = loose_bits; }),
           false},
          {"key of 31 bytes", on<V>([key](V& n) { n.reality->public_key = key.substr(0, 42); }),
           false},
          {"key of 33 bytes", on<V>([key](V& n) { n.reality->public_key = key + "AA"; }), false},
          {"empty key", on<V>([](V& n) { n.reality->public_key = ""; }), false},
          {"empty short id", on<V>([](V& n) { n.reality->short_id = ""; }), true},
          {"16-digit short id", on<V>([](V& n) { n.reality->short_id = "0123456789ABCDef"; }),
           true},
          {"odd short id", on<V>([](V& n) { n.reality->short_id = "abc"; }), false},
          {"18-digit short id", on<V>([](V& n) { n.reality->short_id = "0123456789abcdef01"; }),
           false},
          {"non-hex short id", on<V>([](V& n) { n.reality->short_id = "zz"; }), false},
          {"any flow, network and fingerprint", on<V>([](V& n) {
             n.flow = VlessFlow::None;
             n.network = Network::Grpc;
             n.fingerprint = Fingerprint::Randomized;
           }),
           true},
      });
}

TEST(ValidateSpec, VmessTransportPath) {
  using M = VmessNode;
  // A WebSocket path must start with '/', be at most 512 bytes and have no line feed. A Tcp
  // transport with TLS off and alterId 65535 passes.
  run_node_cases(
      node(vmess()),
      {
          {"path /", on<M>([](M& n) { n.transport.value = VmessTransport::Ws{"/"}; }), true},
          {"path of 512 bytes",
           on<M>([](M& n) { n.transport.value = VmessTransport::Ws{"/" + std::string(511, 'p')}; }),
           true},
          {"path of 513 bytes",
           on<M>([](M& n) { n.transport.value = VmessTransport::Ws{"/" + std::string(512, 'p')}; }),
           false},
          {"empty path", on<M>([](M& n) { n.transport.value = VmessTransport::Ws{""}; }), false},
          {"relative path", on<M>([](M& n) { n.transport.value = VmessTransport::Ws{"ws"}; }),
           false},
          {"path with a line feed",
           on<M>([](M& n) { n.transport.value = VmessTransport::Ws{"/a\nb"}; }), false},
          {"tcp transport", on<M>([](M& n) {
             n.transport.value = VmessTransport::Tcp{};
             n.tls = false;
             n.alter_id = 65535;
           }),
           true},
          {"bad uuid", on<M>([](M& n) { n.credential_id = "not-a-uuid"; }), false},
      });
}

TEST(ValidateSpec, TrojanPasswordAndServerName) {
  using T = TrojanNode;
  // The Trojan password must be non-empty and free of control bytes, and its server name follows
  // the host rule.
  run_node_cases(
      node(trojan()),
      {
          {"empty password", on<T>([](T& n) { n.password = ""; }), false},
          {"password with a control", on<T>([](T& n) { n.password = "pa\x01ss"; }), false},
          {"bad server name", on<T>([](T& n) { n.server_name = "bad_name"; }), false},
      });
}

TEST(ValidateSpec, ShadowsocksKeys) {
  using S = SsNode;
  const std::string k16 = kKey16;
  const std::string k32 = kKey32;
  auto with = [](SsCipher cipher, std::string password) {
    return on<S>([cipher, password](S& n) {
      n.cipher = cipher;
      n.password = password;
    });
  };
  // 1 + 8 = 9 colon-joined keys, one more than the eight accepted in eight_keys.
  std::string nine_keys = k16;
  for (int i = 0; i < 8; ++i) nine_keys += ":" + k16;
  std::string eight_keys = k16;
  for (int i = 0; i < 7; ++i) eight_keys += ":" + k16;
  // Non-Blake3 ciphers take any non-empty password. Blake3 ciphers need padded standard-base64
  // keys, 16 bytes for aes-128 and 32 for aes-256 and chacha20, with 1 to 8 keys joined by single
  // colons.
  run_node_cases(
      node(ss()),
      {
          {"aes-256-gcm with any clean password", with(SsCipher::Aes256Gcm, "any password: ok"),
           true},
          {"aes-128-gcm with an empty password", with(SsCipher::Aes128Gcm, ""), false},
          {"16-byte key", with(SsCipher::Blake3Aes128Gcm, k16), true},
          {"16-byte key without padding", with(SsCipher::Blake3Aes128Gcm, k16.substr(0, 22)),
           false},
          {"32-byte key for a 16-byte cipher", with(SsCipher::Blake3Aes128Gcm, k32), false},
          {"two keys", with(SsCipher::Blake3Aes128Gcm, k16 + ":" + k16), true},
          {"eight keys", with(SsCipher::Blake3Aes128Gcm, eight_keys), true},
          {"nine keys", with(SsCipher::Blake3Aes128Gcm, nine_keys), false},
          {"trailing colon", with(SsCipher::Blake3Aes128Gcm, k16 + ":"), false},
          {"leading colon", with(SsCipher::Blake3Aes128Gcm, ":" + k16), false},
          {"url-safe alphabet",
           with(SsCipher::Blake3Aes256Gcm, "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY-"), false},
          {"32-byte key, aes-256", with(SsCipher::Blake3Aes256Gcm, k32), true},
          {"32-byte key, chacha20", with(SsCipher::Blake3Chacha20Poly1305, k32), true},
          {"16-byte key for a 32-byte cipher", with(SsCipher::Blake3Chacha20Poly1305, k16), false},
          {"key with loose padding bits",
           with(SsCipher::Blake3Aes128Gcm, "MDEyMzQ1Njc4OWFiY2RlZh=="), false},
      });
}

TEST(ValidateSpec, Hysteria2BandwidthAndPortRanges) {
  using H = Hysteria2Node;
  auto ranges = [](std::vector<PortRange> list) {
    return on<H>([list](H& n) { n.port_ranges = list; });
  };
  std::vector<PortRange> sixty_four;
  std::vector<PortRange> sixty_five;
  // Makes 65 single-port ranges 10 apart from 1000: i = 0 to 63 go to sixty_four, and i = 64, port
  // 1640, to sixty_five.
  for (std::uint16_t i = 0; i < 65; ++i) {
    (i < 64 ? sixty_four : sixty_five)
        .push_back(
            {static_cast<std::uint16_t>(1000 + i * 10), static_cast<std::uint16_t>(1000 + i * 10)});
  }
  // Prepending the 64 makes sixty_five the same ascending list plus one range, so the only
  // difference is the count.
  sixty_five.insert(sixty_five.begin(), sixty_four.begin(), sixty_four.end());
  // Bandwidth must be 1 to 1000000. Ranges must start at 1 or higher, have first <= last, be
  // ascending with no shared port, number 1 to 64 and cover at most 4096 ports: {100,2147} holds
  // 2048 and {3000,5047} 2048 more.
  run_node_cases(node(hysteria2()),
                 {
                     {"up 1", on<H>([](H& n) { n.up_mbps = 1; }), true},
                     {"up 1000000", on<H>([](H& n) { n.up_mbps = 1000000; }), true},
                     {"up 0", on<H>([](H& n) { n.up_mbps = 0; }), false},
                     {"up 1000001", on<H>([](H& n) { n.up_mbps = 1000001; }), false},
                     {"down 0", on<H>([](H& n) { n.down_mbps = 0; }), false},
                     {"down 1000000", on<H>([](H& n) { n.down_mbps = 1000000; }), true},
                     {"one range of 4096 ports", ranges({{1, 4096}}), true},
                     {"one range of 4097 ports", ranges({{1, 4097}}), false},
                     {"4096 ports over two ranges", ranges({{100, 2147}, {3000, 5047}}), true},
                     {"4097 ports over two ranges", ranges({{100, 2148}, {3000, 5047}}), false},
                     {"empty list", ranges({}), false},
                     {"64 ranges", ranges(sixty_four), true},
                     {"65 ranges", ranges(sixty_five), false},
                     {"first 0", ranges({{0, 10}}), false},
                     {"last below first", ranges({{20, 10}}), false},
                     {"out of order", ranges({{2000, 2010}, {1000, 1010}}), false},
                     {"overlapping", ranges({{1000, 1010}, {1010, 1020}}), false},
                     {"adjacent", ranges({{1000, 1010}, {1011, 1020}}), true},
                     {"highest port", ranges({{65535, 65535}}), true},
                     {"empty password", on<H>([](H& n) { n.password = ""; }), false},
                     {"bad server name", on<H>([](H& n) { n.server_name = "-bad"; }), false},
                 });
}

TEST(ValidateSpec, SelectedNodeIsCheckedAfterEveryNode) {
  auto unknown = every_kind();
  unknown.selected_node = "nobody";
  // A selection that names no node gives InvalidNode rather than InvalidManagedSpec.
  EXPECT_EQ(error_of(unknown), ErrorCode::InvalidNode);
  auto case_differs = every_kind();
  case_differs.selected_node = "Trojan-node";
  // "Trojan-node" differs from "trojan-node" only in case, and selection also matches byte for
  // byte.
  EXPECT_EQ(error_of(case_differs), ErrorCode::InvalidNode);

  auto both = every_kind();
  both.selected_node = "nobody";
  std::get<VmessNode>(both.nodes[1].value).credential_id = "bad";
  // With a bad VMess credential and an unknown selection together, InvalidManagedSpec wins, so
  // every node is checked before the selection.
  EXPECT_EQ(error_of(both), ErrorCode::InvalidManagedSpec);
}

}  // namespace
