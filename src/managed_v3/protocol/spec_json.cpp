/*
 * Reads a managed runtime specification from JSON. Each record type has a Field table in member
 * order, and the reader for it passes its targets in that same order. Nodes and vmess transports
 * are variants tagged by "type": read_variant picks the alternative from kNodeKindWireNames or
 * kNetworkWireNames and its table from kNodeKinds or kTransportKinds, then a read_kind_field
 * overload fills the chosen alternative field by field. read_managed_runtime_spec reads a
 * specification inside a larger document; decode_managed_runtime_spec reads one as a whole text.
 */
#include "managed_v3/protocol/spec_json.h"

#include <type_traits>

#include "managed_v3/json/read_fields.h"
#include "managed_v3/protocol/decode_options.h"

namespace managed_v3 {

namespace {

using json::as_enum;
using json::Field;
using json::Fields;
using json::Presence;
using json::read_field;
using json::read_fields;
using json::read_variant;
using json::read_with;
using json::Reader;

// In NodeEndpoint's member order, matching the targets in read_endpoint.
constexpr Field kEndpointFields[] = {{"name"}, {"server"}, {"port"}};
constexpr Field kRealityFields[] = {{"public_key"}, {"short_id"}};
constexpr Field kPortRangeFields[] = {{"first"}, {"last"}};
constexpr Field kWsFields[] = {{"path"}};
// In Network order; only Ws, at index 4, has a field, and the other four kinds have empty tables.
constexpr Fields kTransportKinds[] = {Fields{}, Fields{}, Fields{}, Fields{}, kWsFields};

// reality is the only Vless field marked optional, and its target is the std::optional member.
constexpr Field kVlessFields[] = {{"endpoint"},
                                  {"credential_id"},
                                  {"flow"},
                                  {"fingerprint"},
                                  {"server_name"},
                                  {"network"},
                                  {"reality", Presence::Optional}};
constexpr Field kVmessFields[] = {{"endpoint"}, {"credential_id"}, {"alter_id"},
                                  {"cipher"},   {"tls"},           {"transport"}};
constexpr Field kTrojanFields[] = {{"endpoint"}, {"password"}, {"server_name"}};
constexpr Field kSsFields[] = {{"endpoint"}, {"cipher"}, {"password"}};
// The last three entries are optional and map to the std::optional members of Hysteria2Node.
constexpr Field kHysteria2Fields[] = {{"endpoint"},
                                      {"password"},
                                      {"server_name"},
                                      {"skip_cert_verify"},
                                      {"port_ranges", Presence::Optional},
                                      {"up_mbps", Presence::Optional},
                                      {"down_mbps", Presence::Optional}};
// In NodeKind order, so the kind at index 0, "vless", uses kVlessFields.
constexpr Fields kNodeKinds[] = {kVlessFields, kVmessFields, kTrojanFields, kSsFields,
                                 kHysteria2Fields};

constexpr Field kSpecFields[] = {
    {"schema"}, {"nodes"}, {"selected_node"}, {"smart_split"}, {"tun"}};

// by_position is true here, unlike the request's action tag, so a node's or transport's kind may
// also be given by position.
constexpr json::Tag kNodeTag{"type", kNodeKindWireNames, /*by_position=*/true};
constexpr json::Tag kTransportTag{"type", kNetworkWireNames, /*by_position=*/true};

bool read_endpoint(Reader& r, NodeEndpoint& out) {
  return read_fields(r, kEndpointFields, out.name, out.server, out.port);
}

bool read_reality(Reader& r, Reality& out) {
  return read_fields(r, kRealityFields, out.public_key, out.short_id);
}

bool read_port_range(Reader& r, PortRange& out) {
  return read_fields(r, kPortRangeFields, out.first, out.last);
}

bool read_transport(Reader& r, VmessTransport& out) {
  return read_variant(r, kTransportTag, kTransportKinds, out.value,
                      [](Reader& f, std::size_t field, auto& kind) {
                        // `kind` is declared `auto&`, so decltype gives a reference type and the
                        // comparison must include the &. Without it the branch never matches and
                        // path is never read.
                        if constexpr (std::is_same_v<decltype(kind), VmessTransport::Ws&>) {
                          return read_field(f, field, kind.path);
                        } else {
                          // Tcp, Http, H2 and Grpc have no fields, so any field index is refused.
                          return false;
                        }
                      });
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Vless& out) {
  return read_field(r, field, read_with(read_endpoint, out.endpoint), out.credential_id,
                    as_enum(kVlessFlowWireNames, out.flow),
                    as_enum(kFingerprintWireNames, out.fingerprint), out.server_name,
                    as_enum(kNetworkWireNames, out.network), read_with(read_reality, out.reality));
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Vmess& out) {
  return read_field(r, field, read_with(read_endpoint, out.endpoint), out.credential_id,
                    out.alter_id, as_enum(kVmessCipherWireNames, out.cipher), out.tls,
                    read_with(read_transport, out.transport));
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Trojan& out) {
  return read_field(r, field, read_with(read_endpoint, out.endpoint), out.password,
                    out.server_name);
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Ss& out) {
  return read_field(r, field, read_with(read_endpoint, out.endpoint),
                    as_enum(kSsCipherWireNames, out.cipher), out.password);
}

bool read_kind_field(Reader& r, std::size_t field, ManagedNode::Hysteria2& out) {
  return read_field(r, field, read_with(read_endpoint, out.endpoint), out.password, out.server_name,
                    out.skip_cert_verify, read_with(read_port_range, out.port_ranges), out.up_mbps,
                    out.down_mbps);
}

bool read_node(Reader& r, ManagedNode& out) {
  // Same dispatch as the request variant: the tag picks the alternative, then the lambda sends
  // each field to the matching overload.
  return read_variant(
      r, kNodeTag, kNodeKinds, out.value,
      [](Reader& f, std::size_t field, auto& kind) { return read_kind_field(f, field, kind); });
}

}  // namespace

bool read_managed_runtime_spec(Reader& reader, ManagedRuntimeSpec& out) {
  // Each element of the nodes sequence is read by read_node and kept in the client's order.
  return read_fields(reader, kSpecFields, out.schema, read_with(read_node, out.nodes),
                     out.selected_node, out.smart_split, out.tun);
}

std::optional<ManagedRuntimeSpec> decode_managed_runtime_spec(std::string_view text) {
  ManagedRuntimeSpec spec;
  // Uses the same decode options as request frames, so a standalone specification is held to the
  // same strictness.
  if (!json::decode(text, kRequestDecodeOptions,
                    [&](Reader& r) { return read_managed_runtime_spec(r, spec); })) {
    // Any failure gives no value and no detail, and the partly read spec is dropped.
    return std::nullopt;
  }
  return spec;
}

}  // namespace managed_v3
