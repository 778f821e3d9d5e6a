/*
 * Builds the request texts, specifications and frames that the benchmark tools send. Each request
 * goes through envelope, which writes the outer protocol/request_id/op map with a Writer over a
 * string and lets a per-action callable add that op's fields; any failed write yields an empty
 * string. bench_spec fills a ManagedRuntimeSpec with nodes from make_node, frame prefixes a body
 * with its length, and malformed_frames builds broken frames from these same pieces.
 */
#include "bench_requests.h"

#include <cstdio>

#include "managed_v3/json/writer.h"
#include "managed_v3/protocol/spec_json.h"

namespace bench_tools {

namespace {

using managed_v3::ManagedNode;
using managed_v3::ManagedRuntimeSpec;
using managed_v3::NodeEndpoint;
using managed_v3::StateToken;
using managed_v3::StopToken;
using Writer = managed_v3::json::Writer<managed_v3::json::StringSink>;

// Formats i as the last 12 hex digits, zero-padded, so each index gives a distinct string; for
// example i = 26 ends in "00000000001a". The 40-byte buffer holds the 36 characters plus the
// terminator.
std::string uuid_for(std::size_t i) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx", i);
  return text;
}

// The kind is chosen by i % 5, so consecutive indices cycle through all five kinds. For example, i
// = 7 takes case 2 and gives a Trojan node named "node-7" on "node7.bench.example", port 10007,
// password "password-7". The port is 10000 + i, which stays within 16 bits for the 1 to 1024 nodes
// that bench_spec is meant for.
ManagedNode make_node(std::size_t i) {
  const NodeEndpoint endpoint{"node-" + std::to_string(i),
                              "node" + std::to_string(i) + ".bench.example",
                              static_cast<std::uint16_t>(10000 + i)};
  const std::string password = "password-" + std::to_string(i);
  switch (i % 5) {
    case 0:
      // 43 base64url characters for 32 zero bytes.
      return ManagedNode{ManagedNode::Vless{
          endpoint, uuid_for(i), managed_v3::VlessFlow::XtlsRprxVision,
          managed_v3::Fingerprint::Chrome, "sni.bench.example", managed_v3::Network::Tcp,
          managed_v3::Reality{std::string(43, 'A'), "0a1b"}}};
    case 1:
      return ManagedNode{
          ManagedNode::Vmess{endpoint, uuid_for(i), 0, managed_v3::VmessCipher::Auto, true,
                             managed_v3::VmessTransport{managed_v3::VmessTransport::Ws{"/ws"}}}};
    case 2:
      return ManagedNode{ManagedNode::Trojan{endpoint, password, "sni.bench.example"}};
    case 3:
      return ManagedNode{ManagedNode::Ss{endpoint, managed_v3::SsCipher::Aes256Gcm, password}};
    default:
      return ManagedNode{ManagedNode::Hysteria2{endpoint, password, "sni.bench.example", false,
                                                std::vector<managed_v3::PortRange>{{20000, 20999}},
                                                100, 200}};
  }
}

// Both token writers chain their writes with &&, so the first failing write stops the rest and its
// false reaches envelope.
bool write_state_token(Writer& w, const StateToken& token) {
  return w.begin_map() && w.key("service_instance") && w.write_str(token.service_instance) &&
         w.key("generation") && w.write_u64(token.generation) && w.key("intent_epoch") &&
         w.write_u64(token.intent_epoch) && w.end_map();
}

bool write_stop_token(Writer& w, const StopToken& token) {
  return w.begin_map() && w.key("service_instance") && w.write_str(token.service_instance) &&
         w.key("intent_epoch") && w.write_u64(token.intent_epoch) && w.end_map();
}

// {"protocol":P,"request_id":ID,"op":{"action":ACTION, <fields>}}
template <class Fields>
std::string envelope(std::uint32_t protocol, std::uint64_t request_id, std::string_view action,
                     Fields fields) {
  std::string text;
  managed_v3::json::StringSink sink{text};
  Writer w(sink);
  // The protocol number is written as a 64-bit number so that out-of-range values can be sent.
  const bool ok = w.begin_map() && w.key("protocol") && w.write_u64(protocol) &&
                  w.key("request_id") && w.write_u64(request_id) && w.key("op") && w.begin_map() &&
                  w.key("action") && w.write_str(action) && fields(w) && w.end_map() && w.end_map();
  // On any failed step the partial text is dropped and an empty string is returned, so a caller
  // never gets half an object.
  return ok ? text : std::string();
}

// The fields callable for actions whose op carries only "action".
constexpr auto kNoFields = [](Writer&) { return true; };

}  // namespace

// Always uses schema 2 and selects "node-0", so a spec of zero nodes would name a node it does not
// contain. tun is always off here.
ManagedRuntimeSpec bench_spec(std::size_t nodes, bool smart_split) {
  ManagedRuntimeSpec spec;
  spec.schema = 2;
  for (std::size_t i = 0; i < nodes; ++i) spec.nodes.push_back(make_node(i));
  spec.selected_node = "node-0";
  spec.smart_split = smart_split;
  spec.tun = false;
  return spec;
}

std::string capabilities_request(std::uint64_t request_id) {
  return envelope(3, request_id, "capabilities", kNoFields);
}

std::string status_request(std::uint64_t request_id) {
  return envelope(3, request_id, "status", kNoFields);
}

std::string status_request_for_protocol(std::uint64_t request_id, std::uint32_t protocol) {
  return envelope(protocol, request_id, "status", kNoFields);
}

std::string apply_request(std::uint64_t request_id, const StateToken& expected,
                          const ManagedRuntimeSpec& spec, std::uint32_t lease_ttl_ms) {
  // The callable writes "expected", "spec" and "lease_ttl_ms" after "action" inside the op map. It
  // captures by reference, which holds because envelope calls it before returning.
  return envelope(3, request_id, "apply_managed", [&](Writer& w) {
    return w.key("expected") && write_state_token(w, expected) && w.key("spec") &&
           managed_v3::write_managed_runtime_spec(w, spec) && w.key("lease_ttl_ms") &&
           w.write_u32(lease_ttl_ms);
  });
}

std::string renew_request(std::uint64_t request_id, const StopToken& expected) {
  return envelope(3, request_id, "renew",
                  [&](Writer& w) { return w.key("expected") && write_stop_token(w, expected); });
}

std::string stop_request(std::uint64_t request_id, const StopToken& expected) {
  return envelope(3, request_id, "stop",
                  [&](Writer& w) { return w.key("expected") && write_stop_token(w, expected); });
}

std::string read_nodes_request(std::uint64_t request_id, const StateToken& expected) {
  return envelope(3, request_id, "read_nodes",
                  [&](Writer& w) { return w.key("expected") && write_state_token(w, expected); });
}

std::string select_node_request(std::uint64_t request_id, const StateToken& expected,
                                std::string_view node) {
  return envelope(3, request_id, "select_node", [&](Writer& w) {
    return w.key("expected") && write_state_token(w, expected) && w.key("node") &&
           w.write_str(node);
  });
}

// Writes the length low byte first: a 258-byte body (0x102) gets the prefix 02 01 00 00. The size
// is narrowed to 32 bits.
std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(body);
  return out;
}

std::vector<MalformedFrame> malformed_frames() {
  // The same status envelope with an extra key "x" whose value is 16 nested arrays.
  std::string deep = R"({"protocol":3,"request_id":1,"op":{"action":"status"},"x":)";
  deep += std::string(16, '[') + "1" + std::string(16, ']') + "}";  // 17 levels with the object
  // A header with nothing after it: its length, 8 MiB + 1, is followed by no body at all.
  std::string length_only(4, '\0');
  const std::uint32_t too_long = 8 * 1024 * 1024 + 1;
  // Uses the same little-endian order as frame.
  for (int i = 0; i < 4; ++i) length_only[i] = static_cast<char>((too_long >> (8 * i)) & 0xFF);
  const std::string status = status_request(1);
  // Each entry breaks one rule: zero length, a length above the limit, a header claiming the whole
  // status body followed by only half of it, a body that is not JSON, nesting of 17, an unknown
  // top-level key, a negative request_id, protocol 65536 (one past 16 bits), text after the
  // object, and a status op with an extra field.
  return {
      {"zero_length", std::string(4, '\0')},
      {"length_above_limit", length_only},
      {"truncated_body", frame(status).substr(0, 4 + status.size() / 2)},
      {"not_json", frame("status please")},
      {"nesting_17", frame(deep)},
      {"unknown_key", frame(R"({"protocol":3,"request_id":1,"op":{"action":"status"},"x":1})")},
      {"negative_id", frame(R"({"protocol":3,"request_id":-1,"op":{"action":"status"}})")},
      {"protocol_out_of_range", frame(status_request_for_protocol(1, 65536))},
      {"trailing_text", frame(status + "x")},
      {"status_with_field",
       frame(R"({"protocol":3,"request_id":1,"op":{"action":"status","expected":1}})")},
  };
}

}  // namespace bench_tools
