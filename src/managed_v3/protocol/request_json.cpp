/*
 * Strictly decodes a request frame into a RequestEnvelope. The envelope's fields and each action's
 * fields are described by Field tables whose order matches both the struct members and the targets
 * given to read_fields or read_field. The op object is a variant picked by its "action" string,
 * which is looked up in kRequestActionWireNames; kRequestKinds then supplies that action's field
 * table. One read_kind_field overload per alternative maps a field index to the member it fills.
 * The token readers are exported, so other code can read tokens with the same rules.
 */
#include "managed_v3/protocol/request_json.h"

#include "managed_v3/json/read_fields.h"
#include "managed_v3/protocol/decode_options.h"
#include "managed_v3/protocol/spec_json.h"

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

// The names are in StateToken's member order, which is also the order of the targets passed to
// read_fields in read_state_token.
constexpr Field kStateTokenFields[] = {{"service_instance"}, {"generation"}, {"intent_epoch"}};
constexpr Field kStopTokenFields[] = {{"service_instance"}, {"intent_epoch"}};

// Renew, read_nodes, read_metrics and close_all_connections all use this table; renew reads a stop
// token under the same "expected" key.
constexpr Field kExpectedOnly[] = {{"expected"}};
// Only owner_op is marked optional, and it is the last entry.
constexpr Field kApplyManagedFields[] = {
    {"expected"}, {"spec"}, {"lease_ttl_ms"}, {"owner_op", Presence::OptionalTrailing}};
constexpr Field kStopFields[] = {{"expected"}, {"owner_op", Presence::OptionalTrailing}};
constexpr Field kSelectNodeFields[] = {{"expected"}, {"node"}};
constexpr Field kProbeNodeFields[] = {
    {"expected"}, {"node"}, {"target"}, {"timeout_ms"}, {"priority"}};
constexpr Field kClosePreviousFields[] = {
    {"expected"}, {"previous_node"}, {"expected_current_node"}};
// In RequestAction order.
constexpr Fields kRequestKinds[] = {
    Fields{},      Fields{},      kApplyManagedFields, kExpectedOnly,
    kStopFields,   kExpectedOnly, kSelectNodeFields,   kProbeNodeFields,
    kExpectedOnly, kExpectedOnly, kClosePreviousFields};
// Catches a wire name added without a field table, or the reverse; it checks the count only, not
// that each table sits at its action's index.
static_assert(std::size(kRequestKinds) == kRequestActionWireNames.size());

// The action is a string only: no position, no one-key object.
constexpr json::Tag kActionTag{"action", kRequestActionWireNames, /*by_position=*/false};

// The order matches the targets in decode_request_envelope: protocol, request_id, then op read
// through read_request.
constexpr Field kEnvelopeFields[] = {{"protocol"}, {"request_id"}, {"op"}};

// capabilities and status carry no fields.
bool read_kind_field(Reader&, std::size_t, Request::Capabilities&) {
  // There are no fields to read, so every field index is refused.
  return false;
}
bool read_kind_field(Reader&, std::size_t, Request::Status&) {
  return false;
}

bool read_kind_field(Reader& r, std::size_t field, Request::ApplyManaged& out) {
  // The targets follow kApplyManagedFields: index 0 is expected (a state token), 1 is spec, 2 is
  // lease_ttl_ms and 3 is owner_op.
  return read_field(r, field, read_with(read_state_token, out.expected),
                    read_with(read_managed_runtime_spec, out.spec), out.lease_ttl_ms, out.owner_op);
}

bool read_kind_field(Reader& r, std::size_t field, Request::Renew& out) {
  // The table is the shared kExpectedOnly, but renew expects a StopToken, so the stop-token reader
  // is used here.
  return read_field(r, field, read_with(read_stop_token, out.expected));
}

bool read_kind_field(Reader& r, std::size_t field, Request::Stop& out) {
  return read_field(r, field, read_with(read_stop_token, out.expected), out.owner_op);
}

bool read_kind_field(Reader& r, std::size_t field, Request::SelectNode& out) {
  return read_field(r, field, read_with(read_state_token, out.expected), out.node);
}

bool read_kind_field(Reader& r, std::size_t field, Request::ProbeNode& out) {
  // target and priority must be wire strings from their tables; as_enum stores the matching
  // enumerator.
  return read_field(r, field, read_with(read_state_token, out.expected), out.node,
                    as_enum(kProbeTargetWireNames, out.target), out.timeout_ms,
                    as_enum(kProbePriorityWireNames, out.priority));
}

bool read_kind_field(Reader& r, std::size_t field, Request::ClosePreviousNodeConnections& out) {
  return read_field(r, field, read_with(read_state_token, out.expected), out.previous_node,
                    out.expected_current_node);
}

// read_nodes, read_metrics and close_all_connections: the expected state token only.
template <class Variant>
requires requires(Variant v) {
  // Restricts the template to variants whose expected token has a generation, which shuts out
  // Renew and Stop. SelectNode, ProbeNode, ApplyManaged and ClosePrevious also qualify, but their
  // non-template overloads win overload resolution. That leaves this template for ReadNodes,
  // ReadMetrics and CloseAllConnections.
  v.expected.generation;
}
bool read_kind_field(Reader& r, std::size_t field, Variant& out) {
  return read_field(r, field, read_with(read_state_token, out.expected));
}

bool read_request(Reader& r, Request& out) {
  // The "action" string chooses the alternative and its table in kRequestKinds; the generic lambda
  // then sends each field index to the read_kind_field overload for that alternative's type.
  return read_variant(
      r, kActionTag, kRequestKinds, out.value,
      [](Reader& f, std::size_t field, auto& kind) { return read_kind_field(f, field, kind); });
}

}  // namespace

bool read_state_token(Reader& reader, StateToken& out) {
  // Targets are in kStateTokenFields order.
  return read_fields(reader, kStateTokenFields, out.service_instance, out.generation,
                     out.intent_epoch);
}

bool read_stop_token(Reader& reader, StopToken& out) {
  return read_fields(reader, kStopTokenFields, out.service_instance, out.intent_epoch);
}

std::optional<RequestEnvelope> decode_request_envelope(std::string_view text) {
  // Filled in place while decoding and returned only if the whole text reads successfully.
  RequestEnvelope envelope;
  // The lambda reads the whole envelope, with the op read by read_request, under the service's
  // request decode options.
  const bool ok = json::decode(text, kRequestDecodeOptions, [&](Reader& reader) {
    return read_fields(reader, kEnvelopeFields, envelope.protocol, envelope.request_id,
                       read_with(read_request, envelope.op));
  });
  // Every failure gives the same empty result; a partly filled envelope is discarded.
  if (!ok) return std::nullopt;
  return envelope;
}

}  // namespace managed_v3
