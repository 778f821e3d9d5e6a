// Specification validation and the core's configuration file. The first byte picks how the
// specification is made: decoded from the rest of the input as JSON (the decoder's canonical
// written form must decode back to the same value), or built field by field from the input so
// that most specifications pass validation and hostile texts reach the emitter.
//
// Every accepted specification must come back unchanged, hold what the renderer relies on, and
// render to YAML that the strict subset reader reads back as exactly the tree the renderer asked
// the emitter to write, with the proxies and the group built from the specification.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "managed_v3/json/writer.h"
#include "managed_v3/policy/core_config.h"
#include "managed_v3/policy/spec_validation.h"
#include "managed_v3/protocol/spec_json.h"
#include "support/check.h"
#include "support/document_tree.h"
#include "support/text_rules.h"
#include "tests/yaml_subset/yaml_subset_reader.h"

namespace {

using namespace managed_v3;
using fuzz::check;
using yaml_subset::YamlNode;

// ---- Building a specification from the input ----

constexpr std::array<std::string_view, 6> kHosts = {"example.com", "1.2.3.4",         "a-b.example",
                                                    "HOST.test",   "255.255.255.255", "x"};
// pick returns these texts three times in four, so most built nodes carry a credential or key of
// the usual shape rather than raw input.
constexpr std::string_view kUuid = "123e4567-e89b-12d3-a456-426614174000";
constexpr std::string_view kRealityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr std::string_view kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Up to 48 bytes, fewer when the input runs short; a provider with no bytes left gives an empty
// text.
std::string some_text(FuzzedDataProvider& p) {
  return p.ConsumeRandomLengthString(48);
}

// Mostly a text that passes its rule, sometimes whatever the input holds.
std::string pick(FuzzedDataProvider& p, std::string_view usual) {
  // Only a draw of 0 out of 0 to 3 takes input text, so the usual text comes back in about three
  // calls of four.
  return p.ConsumeIntegralInRange<int>(0, 3) == 0 ? some_text(p) : std::string(usual);
}

std::string host(FuzzedDataProvider& p) {
  // One draw in five takes input text; otherwise one of the six fixed hosts is chosen by index.
  if (p.ConsumeIntegralInRange<int>(0, 4) == 0) return some_text(p);
  return std::string(kHosts[p.ConsumeIntegralInRange<std::size_t>(0, kHosts.size() - 1)]);
}

// The table serves only for its count N: the enumerator is cast from an index of 0 to N-1, so
// every index the table has can be drawn.
template <class E, std::size_t N>
E pick_enum(FuzzedDataProvider& p, const std::array<std::string_view, N>&) {
  return static_cast<E>(p.ConsumeIntegralInRange<std::size_t>(0, N - 1));
}

// Absent half the time; otherwise half the values fall in 1 to 1000000 and the rest may be any
// 32-bit value, 0 included.
std::optional<std::uint32_t> mbps(FuzzedDataProvider& p) {
  if (p.ConsumeBool()) return std::nullopt;
  return p.ConsumeBool() ? p.ConsumeIntegralInRange<std::uint32_t>(1, 1000000)
                         : p.ConsumeIntegral<std::uint32_t>();
}

// Each call draws from the input in a fixed order (endpoint, kind, then the kind's fields), so the
// same bytes always build the same node. Draws 0 to 3 give Vless, Vmess, Trojan and Ss; the
// remaining draw of 4 gives Hysteria2.
ManagedNode build_node(FuzzedDataProvider& p) {
  // A braced initialiser evaluates left to right, so the name, host and port draw from the input
  // in that order.
  NodeEndpoint endpoint{some_text(p), host(p), p.ConsumeIntegral<std::uint16_t>()};
  switch (p.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: {
      VlessNode n{endpoint,
                  pick(p, kUuid),
                  pick_enum<VlessFlow>(p, kVlessFlowWireNames),
                  pick_enum<Fingerprint>(p, kFingerprintWireNames),
                  host(p),
                  pick_enum<Network>(p, kNetworkWireNames),
                  std::nullopt};
      // Half the Vless nodes get a Reality block whose two texts usually keep their fixed form.
      if (p.ConsumeBool()) n.reality = Reality{pick(p, kRealityKey), pick(p, "0123abcd")};
      return ManagedNode{n};
    }
    case 1: {
      VmessNode n{endpoint,
                  pick(p, kUuid),
                  p.ConsumeIntegral<std::uint16_t>(),
                  pick_enum<VmessCipher>(p, kVmessCipherWireNames),
                  p.ConsumeBool(),
                  {}};
      // One of five transports; only Ws holds a text, and its path always starts with '/' followed
      // by input text.
      switch (p.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
          n.transport.value = VmessTransport::Tcp{};
          break;
        case 1:
          n.transport.value = VmessTransport::Http{};
          break;
        case 2:
          n.transport.value = VmessTransport::H2{};
          break;
        case 3:
          n.transport.value = VmessTransport::Grpc{};
          break;
        default:
          n.transport.value = VmessTransport::Ws{"/" + some_text(p)};
          break;
      }
      return ManagedNode{n};
    }
    case 2:
      return ManagedNode{TrojanNode{endpoint, some_text(p), host(p)}};
    case 3: {
      // The cipher decides the password: Blake3Aes128Gcm takes kKey16 alone or two copies joined
      // by ':', the other two Blake3 ciphers take kKey32, and every other cipher takes raw input
      // text.
      SsNode n{endpoint, pick_enum<SsCipher>(p, kSsCipherWireNames), {}};
      switch (n.cipher) {
        case SsCipher::Blake3Aes128Gcm:
          n.password =
              pick(p, p.ConsumeBool() ? kKey16 : std::string(kKey16) + ":" + std::string(kKey16));
          break;
        case SsCipher::Blake3Aes256Gcm:
        case SsCipher::Blake3Chacha20Poly1305:
          n.password = pick(p, kKey32);
          break;
        default:
          n.password = some_text(p);
          break;
      }
      return ManagedNode{n};
    }
    default: {
      Hysteria2Node n{endpoint,     some_text(p), host(p), p.ConsumeBool(),
                      std::nullopt, mbps(p),      mbps(p)};
      if (p.ConsumeBool()) {
        // The list is made before its count is drawn, so a count of 0 leaves a present but empty
        // list, which differs from an absent one.
        n.port_ranges.emplace();
        const auto count = p.ConsumeIntegralInRange<std::size_t>(0, 4);
        std::uint16_t next = 1;
        for (std::size_t i = 0; i < count; ++i) {
          // One range in six is raw, with first and last drawn freely, so reversed or overlapping
          // ranges also reach validation.
          const bool raw = p.ConsumeIntegralInRange<int>(0, 5) == 0;
          PortRange range;
          // Otherwise ranges climb: with next 1, an offset of 10 and a span of 100, the range is
          // 11 to 111 and next becomes 112. The casts wrap past 65535, which can also give
          // out-of-order ranges.
          range.first = raw ? p.ConsumeIntegral<std::uint16_t>()
                            : static_cast<std::uint16_t>(next + p.ConsumeIntegralInRange(0, 50));
          range.last =
              raw ? p.ConsumeIntegral<std::uint16_t>()
                  : static_cast<std::uint16_t>(range.first + p.ConsumeIntegralInRange(0, 900));
          next = static_cast<std::uint16_t>(range.last + 1);
          n.port_ranges->push_back(range);
        }
      }
      return ManagedNode{n};
    }
  }
}

ManagedRuntimeSpec build_spec(FuzzedDataProvider& p) {
  ManagedRuntimeSpec spec;
  // Schema is 2 unless a draw of 0 from 0 to 7 comes up, one in eight, and then any 16-bit value
  // is taken, 2 included.
  spec.schema = p.ConsumeIntegralInRange<int>(0, 7) == 0 ? p.ConsumeIntegral<std::uint16_t>() : 2;
  const auto count = p.ConsumeIntegralInRange<std::size_t>(0, 6);
  // Node building stops as soon as the input is spent, so fewer than count nodes may be built.
  for (std::size_t i = 0; i < count && p.remaining_bytes() > 0; ++i) {
    spec.nodes.push_back(build_node(p));
  }
  // Seven draws in eight name an existing node when there is one. Otherwise the selection is input
  // text, which an accepted specification may hold only if it equals a node name, as
  // check_guarantees requires.
  if (!spec.nodes.empty() && p.ConsumeIntegralInRange<int>(0, 7) != 0) {
    spec.selected_node =
        spec.nodes[p.ConsumeIntegralInRange<std::size_t>(0, spec.nodes.size() - 1)].name();
  } else {
    spec.selected_node = some_text(p);
  }
  spec.smart_split = p.ConsumeBool();
  spec.tun = p.ConsumeBool();
  return spec;
}

// ---- What an accepted specification must satisfy ----

std::vector<std::string_view> texts_of(const ManagedRuntimeSpec& spec) {
  // The views point into spec, so the vector is valid only while spec lives. check_accepted uses
  // these texts, with the secret, to decide whether rendering must succeed.
  std::vector<std::string_view> texts = {spec.selected_node};
  for (const ManagedNode& node : spec.nodes) {
    texts.push_back(node.endpoint().name);
    texts.push_back(node.endpoint().server);
    if (const auto* n = std::get_if<VlessNode>(&node.value)) {
      texts.insert(texts.end(), {n->credential_id, n->server_name});
      if (n->reality) texts.insert(texts.end(), {n->reality->public_key, n->reality->short_id});
    } else if (const auto* n = std::get_if<VmessNode>(&node.value)) {
      texts.push_back(n->credential_id);
      if (const auto* ws = std::get_if<VmessTransport::Ws>(&n->transport.value)) {
        texts.push_back(ws->path);
      }
    } else if (const auto* n = std::get_if<TrojanNode>(&node.value)) {
      texts.insert(texts.end(), {n->password, n->server_name});
    } else if (const auto* n = std::get_if<SsNode>(&node.value)) {
      texts.push_back(n->password);
    } else if (const auto* n = std::get_if<Hysteria2Node>(&node.value)) {
      texts.insert(texts.end(), {n->password, n->server_name});
    }
  }
  return texts;
}

// Whatever validate_spec accepts must meet these rules. The set holds views of the nodes' names,
// so spec must outlive it.
void check_guarantees(const ManagedRuntimeSpec& spec) {
  static constexpr std::array<std::string_view, 9> kReserved = {
      "Auto",   "PASS",       "Proxy",       "GLOBAL",        "DIRECT",
      "REJECT", "COMPATIBLE", "REJECT-DROP", "Zelvor-Desktop"};
  // check_spec only calls this after validation has passed, so a schema other than 2 here means
  // validation accepted one.
  check(spec.schema == 2, "accepted: schema 2");
  check(!spec.nodes.empty() && spec.nodes.size() <= 1024, "accepted: 1 to 1024 nodes");
  std::unordered_set<std::string_view> names;
  for (const ManagedNode& node : spec.nodes) {
    const std::string& name = node.name();
    check(fuzz::is_clean_text(name), "accepted: names are clean text");
    // Names that match one of the nine reserved names are rejected, so a proxy name never
    // coincides with these.
    for (auto reserved : kReserved) check(name != reserved, "accepted: no reserved name");
    check(names.insert(name).second, "accepted: unique names");
    check(node.endpoint().port != 0, "accepted: port not 0");
  }
  check(names.contains(spec.selected_node), "accepted: the selected node is a node");
}

// Fails the run instead of returning null, so lookups can be chained, as at(at(doc, "tun"),
// "enable") does.
const YamlNode& at(const YamlNode& mapping, std::string_view key) {
  const YamlNode* value = mapping.find(key);
  if (value == nullptr) fuzz::fail("rendered document lacks a key");
  return *value;
}

// The value must be read back as a text, so a name spelled like a number or boolean must be
// rendered in a form the reader takes as text.
void check_text(const YamlNode& mapping, std::string_view key, std::string_view expected,
                std::string_view property) {
  const YamlNode& value = at(mapping, key);
  check(value.kind == YamlNode::Kind::text && value.text == expected, property);
}

// The parts of the document that come from the specification, read against the specification
// itself rather than against the renderer's own calls.
void check_document_against_spec(const YamlNode& doc, const ManagedRuntimeSpec& spec,
                                 std::uint16_t port, std::string_view secret) {
  // These twenty keys must appear in exactly this order and number; a key the renderer adds, drops
  // or moves fails the checks below.
  static constexpr std::array<std::string_view, 20> kTopKeys = {"mixed-port",
                                                                "port",
                                                                "socks-port",
                                                                "allow-lan",
                                                                "bind-address",
                                                                "mode",
                                                                "log-level",
                                                                "ipv6",
                                                                "unified-delay",
                                                                "external-controller",
                                                                "external-controller-pipe",
                                                                "external-controller-unix",
                                                                "secret",
                                                                "geo-auto-update",
                                                                "profile",
                                                                "tun",
                                                                "dns",
                                                                "proxies",
                                                                "proxy-groups",
                                                                "rules"};
  check(doc.entries.size() == kTopKeys.size(), "document: twenty top-level keys");
  for (std::size_t i = 0; i < kTopKeys.size(); ++i) {
    check(doc.entries[i].first == kTopKeys[i], "document: top-level keys in order");
  }
  // smart_split gives rule mode; without it the mode is global.
  check_text(doc, "mode", spec.smart_split ? "rule" : "global", "document: mode");
  check_text(doc, "secret", secret, "document: secret");
  // The controller address is the loopback address with the port taken from the input's second and
  // third bytes.
  check_text(doc, "external-controller", "127.0.0.1:" + std::to_string(port),
             "document: controller address");
  const YamlNode& enable = at(at(doc, "tun"), "enable");
  check(enable.kind == YamlNode::Kind::boolean && enable.boolean == spec.tun, "document: tun");

  const YamlNode& proxies = at(doc, "proxies");
  check(proxies.kind == YamlNode::Kind::sequence && proxies.items.size() == spec.nodes.size(),
        "document: one proxy per node");
  // Proxies follow the specification's node order, index for index.
  for (std::size_t i = 0; i < spec.nodes.size(); ++i) {
    const YamlNode& proxy = proxies.items[i];
    const NodeEndpoint& endpoint = spec.nodes[i].endpoint();
    check(proxy.kind == YamlNode::Kind::mapping, "document: a proxy is a mapping");
    check_text(proxy, "name", endpoint.name, "document: proxy name");
    check_text(proxy, "server", endpoint.server, "document: proxy server");
    const YamlNode& proxy_port = at(proxy, "port");
    check(proxy_port.kind == YamlNode::Kind::integer && proxy_port.integer == endpoint.port,
          "document: proxy port");
    // Only fields copied straight from the specification are compared here; the rest of each proxy
    // is covered by the whole-tree comparison in check_accepted.
    check_text(proxy, "type", wire_name(spec.nodes[i].kind()), "document: proxy type");
    if (const auto* n = std::get_if<TrojanNode>(&spec.nodes[i].value)) {
      check_text(proxy, "password", n->password, "document: trojan password");
    } else if (const auto* n = std::get_if<SsNode>(&spec.nodes[i].value)) {
      check_text(proxy, "password", n->password, "document: ss password");
    } else if (const auto* n = std::get_if<Hysteria2Node>(&spec.nodes[i].value)) {
      check_text(proxy, "password", n->password, "document: hysteria2 password");
    } else if (const auto* n = std::get_if<VmessNode>(&spec.nodes[i].value)) {
      const auto* ws = std::get_if<VmessTransport::Ws>(&n->transport.value);
      // ws-opts must appear exactly for a Ws transport; the other four transports write none.
      check((proxy.find("ws-opts") != nullptr) == (ws != nullptr), "document: ws-opts");
      if (ws != nullptr) check_text(at(proxy, "ws-opts"), "path", ws->path, "document: ws path");
    }
  }

  const YamlNode& groups = at(doc, "proxy-groups");
  check(groups.kind == YamlNode::Kind::sequence && groups.items.size() == 1,
        "document: one proxy group");
  const YamlNode& members = at(groups.items[0], "proxies");
  check(members.kind == YamlNode::Kind::sequence && members.items.size() == spec.nodes.size(),
        "document: the group lists every node once");
  // The selected node leads the group and the others follow in specification order. For example,
  // nodes A, B and C with B selected give B, A, C.
  check(members.items[0].text == spec.selected_node, "document: the selected node first");
  std::size_t next = 1;
  for (const ManagedNode& node : spec.nodes) {
    // Names are unique, so exactly one node is skipped and next ends at the member count.
    if (node.name() == spec.selected_node) continue;
    check(members.items[next++].text == node.name(), "document: other nodes in order");
  }
}

// The YAML is checked two ways: it must read back as the tree that the renderer's own calls build,
// and that read tree must match the specification directly. A fault shared by the emitter and the
// tree would still show in the second check.
void check_accepted(const ManagedRuntimeSpec& spec, std::uint16_t port, std::string_view secret) {
  check_guarantees(spec);
  const auto rendered = policy::render_core_config(spec, port, secret);
  // The secret is written too, so it counts; from secret_for it is always 64 hex digits.
  bool all_utf8 = yaml_subset::is_valid_utf8(secret);
  for (auto text : texts_of(spec)) all_utf8 = all_utf8 && yaml_subset::is_valid_utf8(text);
  // Only a text that is not UTF-8 (which no decoded request holds) may stop the rendering.
  check(rendered.ok() == all_utf8,
        "an accepted specification renders exactly when its texts are UTF-8");
  if (!rendered.ok()) return;

  // The renderer runs a second time, into a DocumentTree, to record the tree it meant to write.
  // finish is called on an rvalue, so asked is not used after it.
  fuzz::DocumentTree asked;
  policy::write_core_config(asked, spec, port, secret);
  const auto expected = std::move(asked).finish();
  check(expected.has_value(), "the renderer's calls are balanced and repeat no key");

  std::string error;
  // error carries the reader's reason into the failure message.
  const auto read = yaml_subset::read_yaml_subset(*rendered, &error);
  if (!read) fuzz::fail("the rendered YAML reads back: " + error);
  // Both trees are described in the failure message so that a mismatch shows where they differ.
  if (*read != *expected) {
    fuzz::fail("the rendered YAML reads back equal\nread:     " + yaml_subset::describe(*read) +
               "\nexpected: " + yaml_subset::describe(*expected));
  }
  check_document_against_spec(*read, spec, port, secret);
}

// A refusal may use only three codes, and UnsupportedSchema must appear exactly when the schema is
// not 2. A schema-2 specification refused for its nodes must therefore report another code.
void check_spec(const ManagedRuntimeSpec& spec, std::uint16_t port, std::string_view secret) {
  const auto validated = policy::validate_spec(spec);
  if (!validated.ok()) {
    const ErrorCode code = validated.error();
    check(code == ErrorCode::UnsupportedSchema || code == ErrorCode::InvalidManagedSpec ||
              code == ErrorCode::InvalidNode,
          "validation refuses with one of its three codes");
    check((code == ErrorCode::UnsupportedSchema) == (spec.schema != 2),
          "unsupported_schema exactly for a schema other than 2");
    return;
  }
  // An accepted specification must come back unchanged; check_accepted works on the returned copy.
  check(*validated == spec, "validation returns the specification unchanged");
  check_accepted(*validated, port, secret);
}

// Writes the decoded specification with the JSON writer and decodes the text again. The writer
// must also report itself complete, and the result must equal the original.
void check_json_round_trip(const ManagedRuntimeSpec& spec) {
  std::string text;
  json::StringSink sink{text};
  json::Writer writer(sink);
  check(write_managed_runtime_spec(writer, spec) && writer.complete(),
        "a decoded specification writes");
  const auto again = decode_managed_runtime_spec(text);
  check(again.has_value() && *again == spec, "the written specification decodes to itself");
}

// Gives one fixed 64-digit lowercase hex secret for each port, digit i being (port + 7i) mod 16.
// For port 0 the secret begins 0, 7, e, 5, c.
std::string secret_for(std::uint16_t port) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret(64, '0');
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = kHex[(port + i * 7) % 16];
  return secret;
}

}  // namespace

// The low bit of byte 0 picks the structured path, and bytes 1 and 2 form a little-endian port, so
// 0x90 then 0x1F give 8080. The bytes after that feed either the provider or the JSON decoder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs shorter than the three header bytes are ignored.
  if (size < 3) return 0;
  const bool structured = (data[0] & 1) != 0;
  const auto port = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
  const std::string secret = secret_for(port);
  if (structured) {
    // The provider sees only the bytes after the header, so the settings never shape the built
    // specification.
    FuzzedDataProvider provider(data + 3, size - 3);
    check_spec(build_spec(provider), port, secret);
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  const auto spec = decode_managed_runtime_spec(text);
  if (!spec) return 0;
  // Only decoded specifications get the JSON round trip, and it runs before validation, so it also
  // covers specifications that validation goes on to refuse.
  check_json_round_trip(*spec);
  check_spec(*spec, port, secret);
  return 0;
}
