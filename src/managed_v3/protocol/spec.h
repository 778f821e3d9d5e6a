#pragma once
// The managed specification: what a client asks the service to run. Plain owned values; a copy
// shares nothing with its source. Decoding only establishes shape and types; limits on lengths,
// characters and cross-field rules belong to validation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace managed_v3 {

// Each enumeration's values in declared order; the wire names are indexed by the value.
enum class Network : std::uint8_t { Tcp, Http, H2, Grpc, Ws };
inline constexpr std::array<std::string_view, 5> kNetworkWireNames = {"tcp", "http", "h2", "grpc",
                                                                      "ws"};

enum class VlessFlow : std::uint8_t { None, XtlsRprxVision };
inline constexpr std::array<std::string_view, 2> kVlessFlowWireNames = {"", "xtls-rprx-vision"};

enum class Fingerprint : std::uint8_t {
  Chrome,
  Firefox,
  Safari,
  Edge,
  Ios,
  Android,
  Random,
  Randomized
};
inline constexpr std::array<std::string_view, 8> kFingerprintWireNames = {
    "chrome", "firefox", "safari", "edge", "ios", "android", "random", "randomized"};

enum class VmessCipher : std::uint8_t { Auto, None, Zero, Aes128Gcm, Chacha20Poly1305 };
inline constexpr std::array<std::string_view, 5> kVmessCipherWireNames = {
    "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305"};

enum class SsCipher : std::uint8_t {
  Aes128Gcm,
  Aes256Gcm,
  Chacha20IetfPoly1305,
  // The three "2022-blake3-" ciphers, whose passwords hold base64 keys.
  Blake3Aes128Gcm,
  Blake3Aes256Gcm,
  Blake3Chacha20Poly1305,
};
inline constexpr std::array<std::string_view, 6> kSsCipherWireNames = {
    "aes-128-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305"};

std::string_view wire_name(Network value);
std::string_view wire_name(VlessFlow value);
std::string_view wire_name(Fingerprint value);
std::string_view wire_name(VmessCipher value);
std::string_view wire_name(SsCipher value);

struct NodeEndpoint {
  // The node's name: unique within a valid specification, and the core's name for the node.
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  bool operator==(const NodeEndpoint&) const = default;
};

struct Reality {
  std::string public_key;
  std::string short_id;
  bool operator==(const Reality&) const = default;
};

// An inclusive range of ports.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool operator==(const PortRange&) const = default;
};

// Tagged like a node, with the Network names as its kinds; only Ws has a field.
struct VmessTransport {
  struct Tcp {
    bool operator==(const Tcp&) const = default;
  };
  struct Http {
    bool operator==(const Http&) const = default;
  };
  struct H2 {
    bool operator==(const H2&) const = default;
  };
  struct Grpc {
    bool operator==(const Grpc&) const = default;
  };
  struct Ws {
    std::string path;
    bool operator==(const Ws&) const = default;
  };

  // Alternatives in kind order: the index is the kind's position.
  std::variant<Tcp, Http, H2, Grpc, Ws> value;

  Network kind() const { return static_cast<Network>(value.index()); }
  bool operator==(const VmessTransport&) const = default;
};

enum class NodeKind : std::uint8_t { Vless, Vmess, Trojan, Ss, Hysteria2 };
inline constexpr std::array<std::string_view, 5> kNodeKindWireNames = {"vless", "vmess", "trojan",
                                                                       "ss", "hysteria2"};
// Also the node kind that node views report.
std::string_view wire_name(NodeKind kind);

// The fields of each node kind, in declared order (defined outside ManagedNode so that their
// member initializers are usable inside it).
struct VlessNode {
  NodeEndpoint endpoint;
  std::string credential_id;
  VlessFlow flow = VlessFlow::None;
  Fingerprint fingerprint = Fingerprint::Chrome;
  std::string server_name;
  Network network = Network::Tcp;
  std::optional<Reality> reality;
  bool operator==(const VlessNode&) const = default;
};

struct VmessNode {
  NodeEndpoint endpoint;
  std::string credential_id;
  std::uint16_t alter_id = 0;
  VmessCipher cipher = VmessCipher::Auto;
  bool tls = false;
  VmessTransport transport;
  bool operator==(const VmessNode&) const = default;
};

struct TrojanNode {
  NodeEndpoint endpoint;
  std::string password;
  std::string server_name;
  bool operator==(const TrojanNode&) const = default;
};

struct SsNode {
  NodeEndpoint endpoint;
  SsCipher cipher = SsCipher::Aes128Gcm;
  std::string password;
  bool operator==(const SsNode&) const = default;
};

struct Hysteria2Node {
  NodeEndpoint endpoint;
  std::string password;
  std::string server_name;
  bool skip_cert_verify = false;
  // None is distinct from a present empty list.
  std::optional<std::vector<PortRange>> port_ranges;
  std::optional<std::uint32_t> up_mbps;
  std::optional<std::uint32_t> down_mbps;
  bool operator==(const Hysteria2Node&) const = default;
};

struct ManagedNode {
  using Vless = VlessNode;
  using Vmess = VmessNode;
  using Trojan = TrojanNode;
  using Ss = SsNode;
  using Hysteria2 = Hysteria2Node;

  // Alternatives in kind order: the index is the kind's position.
  std::variant<Vless, Vmess, Trojan, Ss, Hysteria2> value;

  NodeKind kind() const { return static_cast<NodeKind>(value.index()); }
  const NodeEndpoint& endpoint() const;
  // The node's name is its endpoint's name.
  const std::string& name() const { return endpoint().name; }
  bool operator==(const ManagedNode&) const = default;
};

struct ManagedRuntimeSpec {
  std::uint16_t schema = 0;
  // In the client's order; the core's proxy list and the node views keep it.
  std::vector<ManagedNode> nodes;
  std::string selected_node;
  bool smart_split = false;
  bool tun = false;
  bool operator==(const ManagedRuntimeSpec&) const = default;
};

}  // namespace managed_v3
