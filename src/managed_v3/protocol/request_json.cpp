#include "managed_v3/protocol/request_json.h"

#include "managed_v3/protocol/decode_options.h"
#include "managed_v3/protocol/spec_json.h"

namespace managed_v3 {

namespace {

using json::Field;
using json::Fields;
using json::Presence;
using json::Reader;

constexpr Field kStateTokenFields[] = {{"service_instance"}, {"generation"}, {"intent_epoch"}};
constexpr Field kStopTokenFields[] = {{"service_instance"}, {"intent_epoch"}};

constexpr Field kExpectedOnly[] = {{"expected"}};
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
static_assert(std::size(kRequestKinds) == kRequestActionWireNames.size());

// The action is a string only: no position, no one-key object.
constexpr json::Tag kActionTag{"action", kRequestActionWireNames, /*by_position=*/false};

constexpr Field kEnvelopeFields[] = {{"protocol"}, {"request_id"}, {"op"}};

bool read_fields(Reader&, std::size_t, Request::Capabilities&) {
  return false;
}
bool read_fields(Reader&, std::size_t, Request::Status&) {
  return false;
}

bool read_fields(Reader& r, std::size_t field, Request::ApplyManaged& out) {
  switch (field) {
    case 0:
      return read_state_token(r, out.expected);
    case 1:
      return read_managed_runtime_spec(r, out.spec);
    case 2:
      return r.read_u32(out.lease_ttl_ms);
    case 3:
      return r.read_u64(out.owner_op.emplace());
  }
  return false;
}

bool read_fields(Reader& r, std::size_t field, Request::Renew& out) {
  return field == 0 && read_stop_token(r, out.expected);
}

bool read_fields(Reader& r, std::size_t field, Request::Stop& out) {
  switch (field) {
    case 0:
      return read_stop_token(r, out.expected);
    case 1:
      return r.read_u64(out.owner_op.emplace());
  }
  return false;
}

bool read_fields(Reader& r, std::size_t field, Request::SelectNode& out) {
  switch (field) {
    case 0:
      return read_state_token(r, out.expected);
    case 1:
      return r.read_string(out.node);
  }
  return false;
}

bool read_fields(Reader& r, std::size_t field, Request::ProbeNode& out) {
  switch (field) {
    case 0:
      return read_state_token(r, out.expected);
    case 1:
      return r.read_string(out.node);
    case 2:
      return r.read_enum(kProbeTargetWireNames, out.target);
    case 3:
      return r.read_u32(out.timeout_ms);
    case 4:
      return r.read_enum(kProbePriorityWireNames, out.priority);
  }
  return false;
}

bool read_fields(Reader& r, std::size_t field, Request::ClosePreviousNodeConnections& out) {
  switch (field) {
    case 0:
      return read_state_token(r, out.expected);
    case 1:
      return r.read_string(out.previous_node);
    case 2:
      return r.read_string(out.expected_current_node);
  }
  return false;
}

// read_nodes, read_metrics and close_all_connections: the expected state token only.
template <class Variant>
requires requires(Variant v) {
  v.expected.generation;
}
bool read_fields(Reader& r, std::size_t field, Variant& out) {
  return field == 0 && read_state_token(r, out.expected);
}

template <std::size_t... I>
bool emplace_kind(Request& out, std::size_t kind, std::index_sequence<I...>) {
  return ((kind == I ? (out.value.emplace<I>(), true) : false) || ...);
}

bool read_request(Reader& r, Request& out) {
  return r.read_tagged(
      kActionTag, kRequestKinds,
      [&](std::size_t kind) {
        return emplace_kind(out, kind,
                            std::make_index_sequence<std::variant_size_v<decltype(out.value)>>{});
      },
      [&](std::size_t field, Reader& r) {
        return std::visit([&](auto& variant) { return read_fields(r, field, variant); }, out.value);
      });
}

}  // namespace

bool read_state_token(Reader& reader, StateToken& out) {
  return reader.read_record(kStateTokenFields, [&](std::size_t field, Reader& r) {
    switch (field) {
      case 0:
        return r.read_string(out.service_instance);
      case 1:
        return r.read_u64(out.generation);
      case 2:
        return r.read_u64(out.intent_epoch);
    }
    return false;
  });
}

bool read_stop_token(Reader& reader, StopToken& out) {
  return reader.read_record(kStopTokenFields, [&](std::size_t field, Reader& r) {
    return field == 0 ? r.read_string(out.service_instance) : r.read_u64(out.intent_epoch);
  });
}

std::optional<RequestEnvelope> decode_request_envelope(std::string_view text) {
  RequestEnvelope envelope;
  const bool ok = json::decode(text, kRequestDecodeOptions, [&](Reader& reader) {
    return reader.read_record(kEnvelopeFields, [&](std::size_t field, Reader& r) {
      switch (field) {
        case 0:
          return r.read_u16(envelope.protocol);
        case 1:
          return r.read_u64(envelope.request_id);
        case 2:
          return read_request(r, envelope.op);
      }
      return false;
    });
  });
  if (!ok) return std::nullopt;
  return envelope;
}

}  // namespace managed_v3
