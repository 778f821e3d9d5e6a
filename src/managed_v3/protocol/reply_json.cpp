/*
 * Encodes a response envelope as JSON through a size-bounded writer. It writes the envelope's keys
 * first, then the result as {"type": ..., "data": ...}, choosing one write_payload overload per
 * reply alternative through std::visit. An absent optional field is still written, with its key
 * and a null, so each object always carries the same keys. Every step stops at the first failed
 * writer call. That failure becomes invalid_frame, and a finished text is also checked for nesting
 * depth before it is returned.
 */
#include "managed_v3/protocol/reply_json.h"

#include "managed_v3/policy/frame_errors.h"
#include "managed_v3/policy/json_nesting.h"
#include "managed_v3/protocol/token_json.h"

namespace managed_v3 {

namespace {

using policy::BoundedJson;

// Writes the string, or null when it is absent, keeping the key present either way.
bool write_optional_str(BoundedJson& w, const std::optional<std::string>& value) {
  return value ? w.write_str(*value) : w.write_null();
}

template <class E>
bool write_optional_enum(BoundedJson& w, const std::optional<E>& value) {
  // Writes the enumerator's wire name, or null when the value is absent.
  return value ? w.write_str(wire_name(*value)) : w.write_null();
}

bool write_payload(BoundedJson& w, const Capabilities& c) {
  if (!w.begin_map() || !w.key("protocol") || !w.write_u16(c.protocol) || !w.key("schema") ||
      !w.write_u16(c.schema) || !w.key("flags") || !w.begin_seq(c.flags.empty())) {
    return false;
  }
  for (const std::string& flag : c.flags) {
    if (!w.begin_element() || !w.write_str(flag)) return false;
  }
  return w.end_seq() && w.key("build_version") && w.write_str(c.build_version) && w.end_map();
}

bool write_payload(BoundedJson& w, const Status& s) {
  // Keys go out in a fixed order: token, lifecycle, selected_node, smart_split, error, lease,
  // stop_reason.
  if (!w.begin_map() || !w.key("token") || !write_state_token(w, s.token) || !w.key("lifecycle") ||
      !w.write_str(wire_name(s.lifecycle)) || !w.key("selected_node") ||
      !write_optional_str(w, s.selected_node) || !w.key("smart_split") ||
      !(s.smart_split ? w.write_bool(*s.smart_split) : w.write_null()) || !w.key("error") ||
      !write_error_code(w, s.error) || !w.key("lease")) {
    return false;
  }
  // The lease is written as a nested object {"remaining_ms": n}, or as null when there is none.
  if (s.lease) {
    if (!w.begin_map() || !w.key("remaining_ms") || !w.write_u32(s.lease->remaining_ms) ||
        !w.end_map()) {
      return false;
    }
  } else if (!w.write_null()) {
    return false;
  }
  return w.key("stop_reason") && write_optional_enum(w, s.stop_reason) && w.end_map();
}

bool write_payload(BoundedJson& w, const ApplyResult& a) {
  // The result's own error is written apart from the error inside the nested status, so the two
  // may differ.
  return w.begin_map() && w.key("outcome") && w.write_str(wire_name(a.outcome)) &&
         w.key("status") && write_payload(w, a.status) && w.key("error") &&
         write_error_code(w, a.error) && w.end_map();
}

bool write_node_view(BoundedJson& w, const NodeView& n) {
  // delay_ms and measured_at_secs are written as null when the node has not been measured.
  return w.begin_map() && w.key("name") && w.write_str(n.name) && w.key("kind") &&
         w.write_str(n.kind) && w.key("delay_ms") &&
         (n.delay_ms ? w.write_u32(*n.delay_ms) : w.write_null()) && w.key("measured_at_secs") &&
         (n.measured_at_secs ? w.write_u64(*n.measured_at_secs) : w.write_null()) && w.end_map();
}

bool write_group_view(BoundedJson& w, const GroupView& g) {
  if (!w.begin_map() || !w.key("name") || !w.write_str(g.name) || !w.key("members") ||
      !w.begin_seq(g.members.empty())) {
    return false;
  }
  for (const std::string& member : g.members) {
    if (!w.begin_element() || !w.write_str(member)) return false;
  }
  return w.end_seq() && w.key("selected") && write_optional_str(w, g.selected) && w.end_map();
}

bool write_payload(BoundedJson& w, const NodesView& v) {
  if (!w.begin_map() || !w.key("nodes") || !w.begin_seq(v.nodes.empty())) return false;
  for (const NodeView& node : v.nodes) {
    if (!w.begin_element() || !write_node_view(w, node)) return false;
  }
  if (!w.end_seq() || !w.key("groups") || !w.begin_seq(v.groups.empty())) return false;
  for (const GroupView& group : v.groups) {
    if (!w.begin_element() || !write_group_view(w, group)) return false;
  }
  return w.end_seq() && w.key("selected_node") && w.write_str(v.selected_node) && w.end_map();
}

bool write_payload(BoundedJson& w, const ProbeResult& p) {
  return w.begin_map() && w.key("delay_ms") && w.write_u32(p.delay_ms) && w.end_map();
}

bool write_payload(BoundedJson& w, const Metrics& m) {
  return w.begin_map() && w.key("up") && w.write_u64(m.up) && w.key("down") &&
         w.write_u64(m.down) && w.key("memory") && w.write_u64(m.memory) && w.key("sampling") &&
         w.write_bool(m.sampling) && w.end_map();
}

bool write_payload(BoundedJson& w, const ErrorCode& code) {
  // Error data is the bare wire-name string, not an object.
  return w.write_str(wire_name(code));
}

bool write_reply(BoundedJson& w, const Reply& reply) {
  if (!w.begin_map() || !w.key("type") || !w.write_str(wire_name(reply.kind()))) return false;
  // done is the one payload without a key.
  if (reply.kind() != ReplyKind::Done) {
    const bool data_written = std::visit(
        [&](const auto& payload) {
          // The Done check above means this branch never runs. It is still needed so the lambda
          // compiles for every alternative, since Done has no write_payload overload.
          if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, Reply::Done>) {
            return true;
          } else {
            return w.key("data") && write_payload(w, payload);
          }
        },
        reply.value);
    if (!data_written) return false;
  }
  return w.end_map();
}

}  // namespace

common::IoResult<void> write_response_envelope(const ResponseEnvelope& envelope, BoundedJson& w) {
  // Key order: protocol, request_id, token, result.
  const bool ok = w.begin_map() && w.key("protocol") && w.write_u16(envelope.protocol) &&
                  w.key("request_id") && w.write_u64(envelope.request_id) && w.key("token") &&
                  write_state_token(w, envelope.token) && w.key("result") &&
                  write_reply(w, envelope.result) && w.end_map();
  // Any false from the writer chain is reported as invalid_frame, whatever the cause.
  if (!ok) return common::fail(policy::invalid_frame());
  return {};
}

common::IoResult<std::string> encode_response_envelope(const ResponseEnvelope& envelope,
                                                       std::size_t limit) {
  // The limit is set by the caller per request, for example 4096 bytes for a read_metrics reply.
  policy::BoundedWriter writer(limit);
  BoundedJson json(writer);
  if (auto written = write_response_envelope(envelope, json); !written.ok()) {
    return common::fail(std::move(written).error());
  }
  // Nesting depth is checked only on the complete text, after writing has succeeded.
  if (auto nesting = policy::check_json_nesting(writer.text()); !nesting.ok()) {
    return common::fail(std::move(nesting).error());
  }
  // Moves the finished text out of the writer instead of copying it.
  return std::move(writer).take();
}

}  // namespace managed_v3
