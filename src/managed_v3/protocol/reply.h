#pragma once
// The reply side of the managed protocol: the envelope, the adjacently tagged result and its
// payloads. Absent optional values are written as null, never left out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "managed_v3/protocol/error_code.h"
#include "managed_v3/protocol/request.h"
#include "managed_v3/protocol/tokens.h"

namespace managed_v3 {

enum class Lifecycle : std::uint8_t {
  Stopped,
  Preparing,
  Committing,
  Ready,
  Restoring,
  Stopping,
  Failed
};
inline constexpr std::array<std::string_view, 7> kLifecycleWireNames = {
    "stopped", "preparing", "committing", "ready", "restoring", "stopping", "failed"};

enum class StopReason : std::uint8_t { Requested, LeaseExpired, ClientExited, Failed };
inline constexpr std::array<std::string_view, 4> kStopReasonWireNames = {
    "requested", "lease_expired", "client_exited", "failed"};

enum class ApplyOutcome : std::uint8_t { Ready, PreservedPrevious, RestoredPrevious, Stopped };
inline constexpr std::array<std::string_view, 4> kApplyOutcomeWireNames = {
    "ready", "preserved_previous", "restored_previous", "stopped"};

std::string_view wire_name(Lifecycle value);
std::string_view wire_name(StopReason value);
std::string_view wire_name(ApplyOutcome value);

struct LeaseStatus {
  std::uint32_t remaining_ms = 0;
  bool operator==(const LeaseStatus&) const = default;
};

struct Status {
  StateToken token;
  Lifecycle lifecycle = Lifecycle::Stopped;
  std::optional<std::string> selected_node;
  std::optional<bool> smart_split;
  std::optional<ErrorCode> error;
  std::optional<LeaseStatus> lease;
  std::optional<StopReason> stop_reason;
  bool operator==(const Status&) const = default;
};

struct ApplyResult {
  ApplyOutcome outcome = ApplyOutcome::Ready;
  Status status;
  std::optional<ErrorCode> error;
  bool operator==(const ApplyResult&) const = default;
};

struct NodeView {
  std::string name;
  // The node's kind wire name ("vless", "vmess", "trojan", "ss" or "hysteria2").
  std::string kind;
  std::optional<std::uint32_t> delay_ms;
  std::optional<std::uint64_t> measured_at_secs;
  bool operator==(const NodeView&) const = default;
};

struct GroupView {
  std::string name;
  std::vector<std::string> members;
  std::optional<std::string> selected;
  bool operator==(const GroupView&) const = default;
};

struct NodesView {
  std::vector<NodeView> nodes;
  std::vector<GroupView> groups;
  std::string selected_node;
  bool operator==(const NodesView&) const = default;
};

struct ProbeResult {
  std::uint32_t delay_ms = 0;
  bool operator==(const ProbeResult&) const = default;
};

struct Metrics {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t memory = 0;
  bool sampling = true;
  bool operator==(const Metrics&) const = default;
};

struct Capabilities {
  std::uint16_t protocol = 0;
  std::uint16_t schema = 0;
  std::vector<std::string> flags;
  std::string build_version;
  bool operator==(const Capabilities&) const = default;
};

// The specification schema the service accepts.
inline constexpr std::uint16_t kSpecSchema = 2;
inline constexpr std::string_view kBuildVersion = "3.0.3";
inline constexpr std::array<std::string_view, 9> kCapabilityFlags = {
    "managed_schema_2",      "client_lease",
    "tun_optional",          "probe_priority",
    "tcp_bound_controller",  "stop_intent_epoch",
    "typed_runtime_actions", "apply_busy_pre_admission_v1",
    "owner_ops_v1"};

// What the service announces, built afresh for every capabilities request.
Capabilities service_capabilities();

enum class ReplyKind : std::uint8_t {
  Capabilities,
  Status,
  Apply,
  Nodes,
  Probe,
  Metrics,
  Done,
  Error
};
inline constexpr std::array<std::string_view, 8> kReplyKindWireNames = {
    "capabilities", "status", "apply", "nodes", "probe", "metrics", "done", "error"};
std::string_view wire_name(ReplyKind kind);

struct DoneReply {
  bool operator==(const DoneReply&) const = default;
};

// Adjacently tagged: {"type": kind, "data": payload}; done has no "data", error's data is the
// code's wire name.
struct Reply {
  using Done = DoneReply;
  // Alternatives in ReplyKind order.
  std::variant<Capabilities, Status, ApplyResult, NodesView, ProbeResult, Metrics, Done, ErrorCode>
      value;

  ReplyKind kind() const { return static_cast<ReplyKind>(value.index()); }
  bool operator==(const Reply&) const = default;
};

struct ResponseEnvelope {
  // Always 3, also in the reply unsupported_protocol.
  std::uint16_t protocol = kProtocolVersion;
  std::uint64_t request_id = 0;
  // The runtime's current state token, taken when the reply is built.
  StateToken token;
  Reply result;
  bool operator==(const ResponseEnvelope&) const = default;
};

}  // namespace managed_v3
