/*
 * Serialises a RequestEnvelope through BoundedJson as a chain of && steps. The first write the
 * bound refuses skips all later steps, and the whole call then reports "invalid_frame". The
 * operation is a map with "action" first, followed by the keys of the held variant, chosen by
 * overload resolution on that variant's type.
 */
#include "managed_v3/client/request_writer.h"

#include <type_traits>

#include "managed_v3/policy/frame_errors.h"
#include "managed_v3/protocol/spec_json.h"
#include "managed_v3/protocol/token_json.h"

namespace managed_v3::client {
namespace {

using policy::BoundedJson;

// The two overloads differ only in the token writer they call; both use the key "expected".
bool write_expected(BoundedJson& w, const StateToken& token) {
  return w.key("expected") && write_state_token(w, token);
}

bool write_expected(BoundedJson& w, const StopToken& token) {
  return w.key("expected") && write_stop_token(w, token);
}

// Present only when there is an owner operation.
bool write_owner_op(BoundedJson& w, const std::optional<std::uint64_t>& owner_op) {
  // An absent owner_op writes nothing and counts as success; a present one writes its key and
  // value.
  return !owner_op || (w.key("owner_op") && w.write_u64(*owner_op));
}

// The keys after "action", per variant.
bool write_fields(BoundedJson&, const Request::Capabilities&) {
  // Capabilities and Status carry nothing beyond "action".
  return true;
}
bool write_fields(BoundedJson&, const Request::Status&) {
  return true;
}
bool write_fields(BoundedJson& w, const Request::ApplyManaged& r) {
  // The order of the && steps sets the order of the keys on the wire.
  return write_expected(w, r.expected) && w.key("spec") && write_managed_runtime_spec(w, r.spec) &&
         w.key("lease_ttl_ms") && w.write_u32(r.lease_ttl_ms) && write_owner_op(w, r.owner_op);
}
bool write_fields(BoundedJson& w, const Request::Renew& r) {
  return write_expected(w, r.expected);
}
bool write_fields(BoundedJson& w, const Request::Stop& r) {
  return write_expected(w, r.expected) && write_owner_op(w, r.owner_op);
}
bool write_fields(BoundedJson& w, const Request::SelectNode& r) {
  return write_expected(w, r.expected) && w.key("node") && w.write_str(r.node);
}
bool write_fields(BoundedJson& w, const Request::ProbeNode& r) {
  // Target and priority are written as their wire-name strings.
  return write_expected(w, r.expected) && w.key("node") && w.write_str(r.node) && w.key("target") &&
         w.write_str(wire_name(r.target)) && w.key("timeout_ms") && w.write_u32(r.timeout_ms) &&
         w.key("priority") && w.write_str(wire_name(r.priority));
}
bool write_fields(BoundedJson& w, const Request::ClosePreviousNodeConnections& r) {
  return write_expected(w, r.expected) && w.key("previous_node") && w.write_str(r.previous_node) &&
         w.key("expected_current_node") && w.write_str(r.expected_current_node);
}
// read_nodes, read_metrics and close_all_connections: the expected state token only.
template <class Variant>
requires std::is_same_v<decltype(Variant::expected), StateToken>
bool write_fields(BoundedJson& w, const Variant& r) {
  // A variant with its own overload uses that one, because a non-template exact match beats a
  // template; Stop's StopToken fails this constraint anyway.
  return write_expected(w, r.expected);
}

bool write_request(BoundedJson& w, const Request& op) {
  // "action" is written before the visit, so it is always the first key of "op".
  return w.begin_map() && w.key("action") && w.write_str(wire_name(op.action())) &&
         std::visit([&](const auto& variant) { return write_fields(w, variant); }, op.value) &&
         w.end_map();
}

}  // namespace

common::IoResult<void> write_request_envelope(policy::BoundedWriter& writer,
                                              const RequestEnvelope& envelope) {
  BoundedJson w(writer);
  const bool ok = w.begin_map() && w.key("protocol") && w.write_u16(envelope.protocol) &&
                  w.key("request_id") && w.write_u64(envelope.request_id) && w.key("op") &&
                  write_request(w, envelope.op) && w.end_map();
  // Every refusal maps to the same error, with no word of which piece failed; the caller discards
  // what was already written.
  if (!ok) return common::fail(policy::invalid_frame());
  return {};
}

}  // namespace managed_v3::client
