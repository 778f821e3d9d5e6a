/*
 * Decodes a reply frame into a ResponseEnvelope. Each record is checked against a constant field
 * table, and read_fields binds the table's entries, in order, to destinations; tokens, enums and
 * nested records go through helper readers. A result is either an object with "type" and "data" or
 * a two-element array. Once the tag has placed an alternative in Reply, an overload of read_data
 * chosen by that alternative's type reads the payload.
 */
#include "managed_v3/client/reply_reader.h"

#include "managed_v3/json/read_fields.h"
#include "managed_v3/protocol/request_json.h"

namespace managed_v3::client {
namespace {

using json::as_enum;
using json::Field;
using json::Presence;
using json::read_fields;
using json::read_with;
using json::Reader;
using json::ValueKind;

// Each table lists its keys in the same order as the destinations handed to read_fields with it,
// so a new field must go into both places at the same position.
constexpr Field kEnvelopeFields[] = {{"protocol"}, {"request_id"}, {"token"}, {"result"}};
constexpr Field kCapabilitiesFields[] = {{"protocol"}, {"schema"}, {"flags"}, {"build_version"}};
// Only token and lifecycle are required; the five optional fields may be absent.
constexpr Field kStatusFields[] = {{"token"},
                                   {"lifecycle"},
                                   {"selected_node", Presence::Optional},
                                   {"smart_split", Presence::Optional},
                                   {"error", Presence::Optional},
                                   {"lease", Presence::Optional},
                                   {"stop_reason", Presence::Optional}};
constexpr Field kLeaseStatusFields[] = {{"remaining_ms"}};
constexpr Field kApplyResultFields[] = {{"outcome"}, {"status"}, {"error", Presence::Optional}};
constexpr Field kNodesViewFields[] = {{"nodes"}, {"groups"}, {"selected_node"}};
constexpr Field kNodeViewFields[] = {
    {"name"}, {"kind"}, {"delay_ms", Presence::Optional}, {"measured_at_secs", Presence::Optional}};
constexpr Field kGroupViewFields[] = {{"name"}, {"members"}, {"selected", Presence::Optional}};
constexpr Field kProbeResultFields[] = {{"delay_ms"}};
constexpr Field kMetricsFields[] = {{"up"}, {"down"}, {"memory"}, {"sampling"}};

bool read_lease_status(Reader& r, LeaseStatus& out) {
  return read_fields(r, kLeaseStatusFields, out.remaining_ms);
}

bool read_status(Reader& r, Status& out) {
  // Enums are matched against their wire-name tables through as_enum, while the token and the
  // lease use their own readers through read_with.
  return read_fields(r, kStatusFields, read_with(read_state_token, out.token),
                     as_enum(kLifecycleWireNames, out.lifecycle), out.selected_node,
                     out.smart_split, as_enum(kErrorCodeWireNames, out.error),
                     read_with(read_lease_status, out.lease),
                     as_enum(kStopReasonWireNames, out.stop_reason));
}

bool read_node_view(Reader& r, NodeView& out) {
  return read_fields(r, kNodeViewFields, out.name, out.kind, out.delay_ms, out.measured_at_secs);
}

bool read_group_view(Reader& r, GroupView& out) {
  return read_fields(r, kGroupViewFields, out.name, out.members, out.selected);
}

bool read_data(Reader& r, Capabilities& out) {
  return read_fields(r, kCapabilitiesFields, out.protocol, out.schema, out.flags,
                     out.build_version);
}
bool read_data(Reader& r, Status& out) {
  return read_status(r, out);
}
bool read_data(Reader& r, ApplyResult& out) {
  // The nested status is read by read_status under the same rules as a top-level status.
  return read_fields(r, kApplyResultFields, as_enum(kApplyOutcomeWireNames, out.outcome),
                     read_with(read_status, out.status), as_enum(kErrorCodeWireNames, out.error));
}
bool read_data(Reader& r, NodesView& out) {
  // Nodes and groups are lists whose elements are read one at a time by their record readers.
  return read_fields(r, kNodesViewFields, read_with(read_node_view, out.nodes),
                     read_with(read_group_view, out.groups), out.selected_node);
}
bool read_data(Reader& r, ProbeResult& out) {
  return read_fields(r, kProbeResultFields, out.delay_ms);
}
bool read_data(Reader& r, Metrics& out) {
  return read_fields(r, kMetricsFields, out.up, out.down, out.memory, out.sampling);
}
// "done" carries nothing: its data, where given, is null.
bool read_data(Reader& r, Reply::Done&) {
  // Only null is accepted; any other value here fails the reply.
  return r.read_null();
}
bool read_data(Reader& r, ErrorCode& out) {
  return r.read_enum(kErrorCodeWireNames, out);
}

// The data of the alternative already chosen in `out`.
bool read_reply_data(Reader& r, Reply& out) {
  // `out.value` must already hold the alternative the tag chose; the visit passes that alternative
  // to the read_data overload for its type.
  return std::visit([&](auto& payload) { return read_data(r, payload); }, out.value);
}

bool choose(Reply& out, std::size_t kind) {
  // The index the tag resolved to selects the alternative to emplace, so kReplyKindWireNames must
  // list the tags in the variant's alternative order.
  return json::emplace_alternative(out.value, kind);
}

// {"type":..,"data":..} in either order. Data that comes first is passed over and read from
// where it stands once the tag is known, with the same rules as data that comes second.
bool read_reply_object(Reader& r, Reply& out) {
  bool have_type = false;
  bool have_data = false;
  // The span of a "data" value that came before "type" is recorded so that it can be read again
  // once its type is known.
  std::size_t data_begin = 0;
  std::size_t data_end = 0;
  const bool members_ok = r.read_object([&](std::string_view key, Reader& m) {
    if (key == "type") {
      std::size_t kind = 0;
      // A repeated "type", an unknown tag or a failed emplace ends the whole object.
      if (have_type || !m.read_enum(kReplyKindWireNames, kind) || !choose(out, kind)) return false;
      have_type = true;
      if (!have_data) return true;
      // Example {"data":null,"type":"done"}: the null was skipped, so the reader goes back to
      // data_begin, reads it as Done, must stop exactly at data_end, then returns to just after
      // "done" so the object's members continue from there.
      const std::size_t after_type = m.position();
      m.rewind(data_begin);
      const bool data_ok = read_reply_data(m, out) && m.position() == data_end;
      m.rewind(after_type);
      return data_ok;
    }
    if (key == "data") {
      if (have_data) return false;
      have_data = true;
      // "data" after "type" is read directly, without the skip-and-rewind.
      if (have_type) return read_reply_data(m, out);
      data_begin = m.position();
      // Skipping only checks that the value is well formed; its content is judged once the tag is
      // known.
      if (!m.skip_value()) return false;
      data_end = m.position();
      return true;
    }
    // Any other key rejects the whole object.
    return false;
  });
  if (!members_ok || !have_type) return false;
  // Only "done" may leave its data out.
  return have_data || out.kind() == ReplyKind::Done;
}

// [tag, data]: the tag as a string, the data always present (null for "done").
bool read_reply_array(Reader& r, Reply& out) {
  std::size_t index = 0;
  const bool elements_ok = r.read_array([&](Reader& e) {
    // The post-increment counts the elements: after two elements `index` is 2, and a third element
    // fails.
    switch (index++) {
      case 0: {
        std::size_t kind = 0;
        // The peek limits the tag to a plain string, so the null-object enum form accepted
        // elsewhere is refused in this position.
        return e.peek() == ValueKind::String && e.read_enum(kReplyKindWireNames, kind) &&
               choose(out, kind);
      }
      case 1:
        return read_reply_data(e, out);
      default:
        return false;
    }
  });
  // Requiring two elements rejects [] and [tag], even for "done".
  return elements_ok && index == 2;
}

}  // namespace

bool read_reply(Reader& reader, Reply& out) {
  // Only an object or an array can start a result; any other value fails.
  switch (reader.peek()) {
    case ValueKind::Object:
      return read_reply_object(reader, out);
    case ValueKind::Array:
      return read_reply_array(reader, out);
    default:
      return false;
  }
}

std::optional<ResponseEnvelope> read_response_envelope(std::string_view body) {
  ResponseEnvelope envelope;
  // The four envelope fields are read under kReplyDecodeOptions, and the result is read through
  // read_reply.
  const bool ok = json::decode(body, kReplyDecodeOptions, [&](Reader& reader) {
    return read_fields(reader, kEnvelopeFields, envelope.protocol, envelope.request_id,
                       read_with(read_state_token, envelope.token),
                       read_with(read_reply, envelope.result));
  });
  // Any failure gives no value, and the partly filled envelope is discarded.
  if (!ok) return std::nullopt;
  return envelope;
}

}  // namespace managed_v3::client
