/*
 * Declares the specification readers and defines the canonical writers as templates over any
 * writer that offers begin_map, key, the write_* calls, begin_seq, begin_element, end_seq and
 * end_map. Each writer chains calls with && or returns early, so the first call that returns false
 * stops all further output and the whole write fails. write_managed_runtime_spec calls
 * write_managed_node for each node; write_managed_node opens the node's map, writes "type" and the
 * endpoint, then uses std::visit to pick the write_node_fields overload that writes the remaining
 * keys and closes nothing itself. Optional values are always written, as null when absent.
 */
#pragma once
// The wire form of the managed specification: strict decoding, and the canonical written form
// (an object per record, keys in declared order, "type" first, every optional present with null
// for none, enumerations as strings).

#include <optional>
#include <string_view>

#include "managed_v3/json/reader.h"
#include "managed_v3/protocol/spec.h"

namespace managed_v3 {

// Reads a specification at the reader's position: every record as an object (keys in any
// order) or as an array of all its fields; node and transport tags by wire name or position.
[[nodiscard]] bool read_managed_runtime_spec(json::Reader& reader, ManagedRuntimeSpec& out);

// A whole JSON text holding one specification, decoded with the service's strictness.
std::optional<ManagedRuntimeSpec> decode_managed_runtime_spec(std::string_view text);

// Writes the canonical form through a json::Writer.
template <class Writer>
[[nodiscard]] bool write_node_endpoint(Writer& w, const NodeEndpoint& endpoint) {
  // Short-circuits: a failed call leaves the map unclosed, and the caller sees false.
  return w.begin_map() && w.key("name") && w.write_str(endpoint.name) && w.key("server") &&
         w.write_str(endpoint.server) && w.key("port") && w.write_u16(endpoint.port) && w.end_map();
}

template <class Writer>
[[nodiscard]] bool write_vmess_transport(Writer& w, const VmessTransport& transport) {
  // "type" is written first, from the transport's variant index.
  if (!w.begin_map() || !w.key("type") || !w.write_str(wire_name(transport.kind()))) return false;
  // Only Ws adds a key; the other kinds write just {"type":...}.
  if (const auto* ws = std::get_if<VmessTransport::Ws>(&transport.value)) {
    if (!w.key("path") || !w.write_str(ws->path)) return false;
  }
  return w.end_map();
}

template <class Writer>
[[nodiscard]] bool write_node_fields(Writer& w, const ManagedNode::Vless& n) {
  // Continues the node map that write_managed_node opened after "type" and "endpoint"; it neither
  // opens nor closes a map.
  if (!w.key("credential_id") || !w.write_str(n.credential_id) || !w.key("flow") ||
      !w.write_str(wire_name(n.flow)) || !w.key("fingerprint") ||
      !w.write_str(wire_name(n.fingerprint)) || !w.key("server_name") ||
      !w.write_str(n.server_name) || !w.key("network") || !w.write_str(wire_name(n.network)) ||
      !w.key("reality")) {
    return false;
  }
  // An absent reality is still written, with null as its value.
  if (!n.reality) return w.write_null();
  return w.begin_map() && w.key("public_key") && w.write_str(n.reality->public_key) &&
         w.key("short_id") && w.write_str(n.reality->short_id) && w.end_map();
}

template <class Writer>
[[nodiscard]] bool write_node_fields(Writer& w, const ManagedNode::Vmess& n) {
  return w.key("credential_id") && w.write_str(n.credential_id) && w.key("alter_id") &&
         w.write_u16(n.alter_id) && w.key("cipher") && w.write_str(wire_name(n.cipher)) &&
         w.key("tls") && w.write_bool(n.tls) && w.key("transport") &&
         write_vmess_transport(w, n.transport);
}

template <class Writer>
[[nodiscard]] bool write_node_fields(Writer& w, const ManagedNode::Trojan& n) {
  return w.key("password") && w.write_str(n.password) && w.key("server_name") &&
         w.write_str(n.server_name);
}

template <class Writer>
[[nodiscard]] bool write_node_fields(Writer& w, const ManagedNode::Ss& n) {
  return w.key("cipher") && w.write_str(wire_name(n.cipher)) && w.key("password") &&
         w.write_str(n.password);
}

template <class Writer>
[[nodiscard]] bool write_node_fields(Writer& w, const ManagedNode::Hysteria2& n) {
  if (!w.key("password") || !w.write_str(n.password) || !w.key("server_name") ||
      !w.write_str(n.server_name) || !w.key("skip_cert_verify") ||
      !w.write_bool(n.skip_cert_verify) || !w.key("port_ranges")) {
    return false;
  }
  // None is written as null; an empty list still goes through begin_seq, so none and empty stay
  // distinct.
  if (!n.port_ranges) {
    if (!w.write_null()) return false;
  } else {
    if (!w.begin_seq(n.port_ranges->empty())) return false;
    for (const PortRange& range : *n.port_ranges) {
      // begin_element comes before each range, as it does before each node in
      // write_managed_runtime_spec.
      if (!w.begin_element() || !w.begin_map() || !w.key("first") || !w.write_u16(range.first) ||
          !w.key("last") || !w.write_u16(range.last) || !w.end_map()) {
        return false;
      }
    }
    if (!w.end_seq()) return false;
  }
  // Writes either the number or null, so up_mbps and down_mbps are always present.
  const auto optional_u32 = [&](const std::optional<std::uint32_t>& value) {
    return value ? w.write_u32(*value) : w.write_null();
  };
  return w.key("up_mbps") && optional_u32(n.up_mbps) && w.key("down_mbps") &&
         optional_u32(n.down_mbps);
}

template <class Writer>
[[nodiscard]] bool write_managed_node(Writer& w, const ManagedNode& node) {
  // Key order is "type", "endpoint", then the kind's fields; std::visit picks the
  // write_node_fields overload that matches the alternative.
  return w.begin_map() && w.key("type") && w.write_str(wire_name(node.kind())) &&
         w.key("endpoint") && write_node_endpoint(w, node.endpoint()) &&
         std::visit([&](const auto& kind) { return write_node_fields(w, kind); }, node.value) &&
         w.end_map();
}

template <class Writer>
[[nodiscard]] bool write_managed_runtime_spec(Writer& w, const ManagedRuntimeSpec& spec) {
  // begin_seq is told whether the node list is empty before any element is written.
  if (!w.begin_map() || !w.key("schema") || !w.write_u16(spec.schema) || !w.key("nodes") ||
      !w.begin_seq(spec.nodes.empty())) {
    return false;
  }
  for (const ManagedNode& node : spec.nodes) {
    // Stops at the first node that fails to write, leaving the sequence open.
    if (!w.begin_element() || !write_managed_node(w, node)) return false;
  }
  // The sequence closes before the remaining scalar keys, so "nodes" is written between "schema"
  // and "selected_node".
  return w.end_seq() && w.key("selected_node") && w.write_str(spec.selected_node) &&
         w.key("smart_split") && w.write_bool(spec.smart_split) && w.key("tun") &&
         w.write_bool(spec.tun) && w.end_map();
}

}  // namespace managed_v3
