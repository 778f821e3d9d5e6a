/*
 * Checks a decoded managed specification node by node. For each node it checks the endpoint's
 * name, host and port, then the protocol fields through the kind_fields_pass overload that
 * std::visit selects. Hosts, keys, short ids, paths, bandwidths and port ranges each have a small
 * predicate. The base64 checks decode and then re-encode, so only the one canonical text of the
 * bytes passes. The name set built during the loop also answers whether the selected node exists,
 * so that check can only run after every node has been seen.
 */
#include "managed_v3/policy/spec_validation.h"

#include <array>
#include <unordered_set>

#include "managed_v3/controller/text_checks.h"
#include "managed_v3/policy/base64.h"

namespace managed_v3::policy {
namespace {

constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxIpv4Length = 15;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::size_t kMaxSs2022Keys = 8;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_letter_or_digit(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}

// Four decimal numbers 0 to 255 separated by single dots, none with a leading zero: the only
// text that formatting the parsed address gives back.
bool is_canonical_ipv4(std::string_view host) {
  if (host.size() > kMaxIpv4Length) return false;
  int octets = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // With no further dot, the octet runs to the end of the text. An empty octet, as in "1..2" or
    // after a trailing dot, fails on the next line.
    const std::string_view octet =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (octet.empty() || octet.size() > 3) return false;
    // Rejects "01" and "00" while letting a lone "0" through.
    if (octet.size() > 1 && octet.front() == '0') return false;
    int value = 0;
    for (char c : octet) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++octets;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Exactly four: "10.0.1" and "1.2.3.4.5" pass every octet check but fail here.
  return octets == 4;
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  // '-' may appear inside a label but not at either end: "a-b" passes, while "-ab" and "ab-" fail.
  if (!is_letter_or_digit(label.front()) || !is_letter_or_digit(label.back())) return false;
  for (char c : label) {
    if (!is_letter_or_digit(c) && c != '-') return false;
  }
  return true;
}

constexpr std::size_t kRealityKeyBytes = 32;
constexpr std::size_t kMaxShortIdLength = 16;
constexpr std::size_t kMaxWsPathLength = 512;
constexpr std::uint32_t kMaxMbps = 1000000;
constexpr std::size_t kMaxPortRanges = 64;
constexpr std::uint32_t kMaxRangePorts = 4096;

// Compared byte for byte: "global" or "Direct" are ordinary names.
constexpr std::array<std::string_view, 9> kReservedNames = {
    "Auto",   "PASS",       "Proxy",       "GLOBAL",        "DIRECT",
    "REJECT", "COMPATIBLE", "REJECT-DROP", "Zelvor-Desktop"};

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_reserved_name(std::string_view name) {
  for (auto reserved : kReservedNames) {
    if (name == reserved) return true;
  }
  return false;
}

// Unpadded base64url of exactly 32 bytes that encodes back to the same text.
bool is_valid_reality_key(std::string_view key) {
  const auto bytes = decode_base64url_unpadded(key);
  // Comparing the re-encoded text rejects any other text that happens to decode to the same 32
  // bytes.
  return bytes && bytes->size() == kRealityKeyBytes && encode_base64url_unpadded(*bytes) == key;
}

bool is_valid_short_id(std::string_view short_id) {
  // An even count of hex digits, from 0 to 16, so whole bytes only: "" and "ab12" pass, "abc"
  // fails.
  if (short_id.size() % 2 != 0 || short_id.size() > kMaxShortIdLength) return false;
  for (char c : short_id) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool is_valid_ws_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxWsPathLength && path.front() == '/' &&
         controller::is_clean_name(path);
}

bool is_valid_mbps(const std::optional<std::uint32_t>& mbps) {
  // An absent bandwidth passes. A given one must lie between 1 and 1,000,000, so 0 fails.
  return !mbps || (*mbps >= 1 && *mbps <= kMaxMbps);
}

// Ascending, non-overlapping ranges of ports from 1 up, 1 to 64 of them, 4096 ports at most.
bool are_valid_port_ranges(const std::vector<PortRange>& ranges) {
  if (ranges.empty() || ranges.size() > kMaxPortRanges) return false;
  std::uint32_t previous_last = 0;
  std::uint32_t total = 0;
  for (const PortRange& range : ranges) {
    // previous_last starts at 0, so the first range only needs first >= 1. Each later range must
    // start past the previous last port, so [1,10] followed by [10,20] fails on the shared port
    // 10.
    if (range.first < 1 || range.first <= previous_last || range.last < range.first) return false;
    // Counted in 32 bits; [1000,1999] adds 1000 ports. The running total is checked against 4096
    // after each range.
    total += std::uint32_t{range.last} - range.first + 1;
    if (total > kMaxRangePorts) return false;
    previous_last = range.last;
  }
  return true;
}

// The key length in bytes for the three Blake3 ciphers. The other three give none, so the SsNode
// check tests only that their password is clean text.
std::optional<std::size_t> ss2022_key_size(SsCipher cipher) {
  switch (cipher) {
    case SsCipher::Blake3Aes128Gcm:
      return 16;
    case SsCipher::Blake3Aes256Gcm:
    case SsCipher::Blake3Chacha20Poly1305:
      return 32;
    case SsCipher::Aes128Gcm:
    case SsCipher::Aes256Gcm:
    case SsCipher::Chacha20IetfPoly1305:
      break;
  }
  return std::nullopt;
}

bool kind_fields_pass(const VlessNode& node) {
  if (!controller::is_uuid_text(node.credential_id)) return false;
  if (!is_valid_server_host(node.server_name)) return false;
  // Without reality options, only the id and the server name are checked.
  if (node.reality) {
    return is_valid_reality_key(node.reality->public_key) &&
           is_valid_short_id(node.reality->short_id);
  }
  return true;
}

bool kind_fields_pass(const VmessNode& node) {
  if (!controller::is_uuid_text(node.credential_id)) return false;
  // Only a ws transport carries a path to check; every other transport passes.
  if (const auto* ws = std::get_if<VmessTransport::Ws>(&node.transport.value)) {
    return is_valid_ws_path(ws->path);
  }
  return true;
}

bool kind_fields_pass(const TrojanNode& node) {
  return controller::is_clean_name(node.password) && is_valid_server_host(node.server_name);
}

bool kind_fields_pass(const SsNode& node) {
  if (!controller::is_clean_name(node.password)) return false;
  const auto key_size = ss2022_key_size(node.cipher);
  return !key_size || is_valid_ss2022_key(node.password, *key_size);
}

bool kind_fields_pass(const Hysteria2Node& node) {
  if (!controller::is_clean_name(node.password)) return false;
  if (!is_valid_server_host(node.server_name)) return false;
  if (!is_valid_mbps(node.up_mbps) || !is_valid_mbps(node.down_mbps)) return false;
  return !node.port_ranges || are_valid_port_ranges(*node.port_ranges);
}

// Uses padded standard base64, unlike the unpadded base64url of reality keys. The re-encode
// comparison again admits one text per key.
bool is_valid_ss2022_part(std::string_view part, std::size_t key_size) {
  const auto key = decode_base64(part);
  return key && key->size() == key_size && encode_base64(*key) == part;
}

}  // namespace

bool is_valid_server_host(std::string_view host) {
  // ASCII only: any byte from 0x80 up fails before the form of the host is chosen.
  if (host.empty() || host.size() > kMaxHostLength) return false;
  bool digits_and_dots_only = true;
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (!is_ascii_digit(c) && c != '.') digits_and_dots_only = false;
  }
  if (digits_and_dots_only) return is_canonical_ipv4(host);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // The last label, after the final dot. A trailing dot leaves it empty, so the host fails.
    if (dot == std::string_view::npos) return is_valid_label(host.substr(start));
    if (!is_valid_label(host.substr(start, dot - start))) return false;
    start = dot + 1;
  }
}

bool is_valid_ss2022_key(std::string_view password, std::size_t key_size) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    // Counted before the part is parsed, so a ninth part fails even when it is valid: 8 colons
    // make 9 parts.
    if (++parts > kMaxSs2022Keys) return false;
    const std::size_t colon = password.find(':', start);
    const std::string_view part = password.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty part, from a leading, doubled or trailing ':', decodes to 0 bytes and fails the
    // size check.
    if (!is_valid_ss2022_part(part, key_size)) return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

common::Result<ManagedRuntimeSpec, ErrorCode> validate_spec(ManagedRuntimeSpec spec) {
  // The schema is checked first, so a wrong schema is reported even when the nodes are invalid
  // too.
  if (spec.schema != kSupportedSchema) return common::fail(ErrorCode::UnsupportedSchema);
  if (spec.nodes.empty() || spec.nodes.size() > kMaxNodes) {
    return common::fail(ErrorCode::InvalidManagedSpec);
  }
  // Views into the specification's own names; used only while `spec` stays where it is.
  std::unordered_set<std::string_view> names;
  names.reserve(spec.nodes.size());
  for (const ManagedNode& node : spec.nodes) {
    const NodeEndpoint& endpoint = node.endpoint();
    // The && chain stops at the first failing check. The insert only runs after both name checks
    // pass, and it returns false for a duplicate name, which refuses the node.
    const bool node_passes =
        controller::is_clean_name(endpoint.name) && !is_reserved_name(endpoint.name) &&
        names.insert(endpoint.name).second && is_valid_server_host(endpoint.server) &&
        endpoint.port != 0 &&
        std::visit([](const auto& kind) { return kind_fields_pass(kind); }, node.value);
    if (!node_passes) return common::fail(ErrorCode::InvalidManagedSpec);
  }
  // Matched against the names exactly as written, so the selection must equal a node's name byte
  // for byte.
  if (!names.contains(spec.selected_node)) return common::fail(ErrorCode::InvalidNode);
  return spec;
}

}  // namespace managed_v3::policy
