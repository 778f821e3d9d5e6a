/*
 * Value types the runtime keeps and reports: tokens naming a service instance's state, lifecycle
 * and stop-reason codes, the status snapshot, and the managed spec with its nodes. Each struct has
 * defaulted equality, so two values are equal only when every member, each optional included, is
 * equal.
 */
#pragma once
// Stand-ins for the protocol's message types that the runtime keeps and reports, until the
// protocol module provides them; the runtime uses them only through these names.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "managed_v3/protocol/error_code.h"

namespace managed_v3 {

struct StateToken {
  std::string service_instance;
  std::uint64_t generation = 0;
  std::uint64_t intent_epoch = 0;
  bool operator==(const StateToken&) const = default;
};

struct StopToken {
  std::string service_instance;
  std::uint64_t intent_epoch = 0;
  bool operator==(const StopToken&) const = default;
};

// The explicit values fix each state's one-byte code, whatever the order of declaration.
enum class Lifecycle : std::uint8_t {
  Stopped = 0,
  Preparing = 1,
  Committing = 2,
  Ready = 3,
  Restoring = 4,
  Stopping = 5,
  Failed = 6,
};

enum class StopReason : std::uint8_t {
  Requested = 0,
  LeaseExpired = 1,
  ClientExited = 2,
  Failed = 3,
};

struct LeaseStatus {
  std::uint32_t remaining_ms = 0;
  bool operator==(const LeaseStatus&) const = default;
};

// An absent optional never equals a present one, so a status with no lease differs from one whose
// lease has 0 ms remaining.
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

struct ManagedNode {
  std::string name;
  bool operator==(const ManagedNode&) const = default;
};

struct ManagedRuntimeSpec {
  std::uint16_t schema = 0;
  std::vector<ManagedNode> nodes;
  std::string selected_node;
  bool smart_split = false;
  bool tun = false;
  bool operator==(const ManagedRuntimeSpec&) const = default;
};

}  // namespace managed_v3
