/*
 * Builds one valid node of each kind with fixed values, taking the node name as a parameter.
 * node() wraps any of them in a ManagedNode, and spec_of() puts nodes into a schema-2 spec with
 * smart_split on and tun off. Since every field starts valid, a test that changes one field can
 * only fail on that field's rule.
 */
#pragma once
// Valid nodes of every kind for the policy tests; each test changes the one field it is about.

#include <string>

#include "managed_v3/protocol/spec.h"

namespace managed_v3::policy::testing {

inline constexpr const char* kUuid = "6f1c3a2e-9b7d-4e21-8a55-0c3d9e7f1b24";
// 32 bytes as unpadded base64url.
inline constexpr const char* kRealityKey = "X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-k";
// 16 and 32 bytes as padded standard base64.
inline constexpr const char* kKey16 = "MDEyMzQ1Njc4OWFiY2RlZg==";
inline constexpr const char* kKey32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

inline NodeEndpoint endpoint(std::string name, std::string server = "edge.example.net",
                             std::uint16_t port = 443) {
  return NodeEndpoint{std::move(name), std::move(server), port};
}

// The VLESS node carries a Reality block and the vision flow, so tests can reset or alter each of
// them.
inline VlessNode vless(std::string name = "vless-node") {
  VlessNode n;
  n.endpoint = endpoint(std::move(name));
  n.credential_id = kUuid;
  n.flow = VlessFlow::XtlsRprxVision;
  n.fingerprint = Fingerprint::Chrome;
  n.server_name = "www.example.com";
  n.network = Network::Tcp;
  n.reality = Reality{kRealityKey, "0123abcd"};
  return n;
}

// The VMess node uses a WebSocket transport with path "/ws" and TLS on, the case that writes
// ws-opts.
inline VmessNode vmess(std::string name = "vmess-node") {
  VmessNode n;
  n.endpoint = endpoint(std::move(name), "203.0.113.7", 8443);
  n.credential_id = kUuid;
  n.alter_id = 0;
  n.cipher = VmessCipher::Auto;
  n.tls = true;
  n.transport.value = VmessTransport::Ws{"/ws"};
  return n;
}

inline TrojanNode trojan(std::string name = "trojan-node") {
  TrojanNode n;
  n.endpoint = endpoint(std::move(name));
  n.password = "trojan secret";
  n.server_name = "trojan.example.org";
  return n;
}

inline SsNode ss(std::string name = "ss-node") {
  SsNode n;
  n.endpoint = endpoint(std::move(name), "198.51.100.20", 8388);
  n.cipher = SsCipher::Aes256Gcm;
  n.password = "ss password";
  return n;
}

// No port ranges or bandwidth are set, so these stay unset unless a test adds them.
inline Hysteria2Node hysteria2(std::string name = "hy2-node") {
  Hysteria2Node n;
  n.endpoint = endpoint(std::move(name), "hy.example.net", 443);
  n.password = "hy2 password";
  n.server_name = "hy.example.net";
  n.skip_cert_verify = false;
  return n;
}

// Works for any type that ManagedNode's value can hold.
template <class Kind>
ManagedNode node(Kind kind) {
  ManagedNode n;
  n.value = std::move(kind);
  return n;
}

inline ManagedRuntimeSpec spec_of(std::vector<ManagedNode> nodes, std::string selected = "") {
  ManagedRuntimeSpec spec;
  // Schema 2 is the value validation accepts; SchemaIsDecidedFirst shows 0, 1, 3 and 65535 are
  // refused.
  spec.schema = 2;
  // With no selection given, the first node's name is chosen: spec_of({node(trojan("a")),
  // node(ss("b"))}) selects "a". An empty node list keeps the selection empty.
  if (selected.empty() && !nodes.empty()) selected = nodes.front().name();
  spec.nodes = std::move(nodes);
  spec.selected_node = std::move(selected);
  spec.smart_split = true;
  spec.tun = false;
  return spec;
}

}  // namespace managed_v3::policy::testing
