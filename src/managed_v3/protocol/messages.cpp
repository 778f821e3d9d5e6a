#include <cstddef>

#include "managed_v3/protocol/reply.h"
#include "managed_v3/protocol/request.h"

namespace managed_v3 {

namespace {
// Only a value forged by a cast can be out of range; it still gets a real name.
template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : names[0];
}
}  // namespace

std::string_view wire_name(ProbeTarget value) {
  return name_of(kProbeTargetWireNames, value);
}
std::string_view wire_name(ProbePriority value) {
  return name_of(kProbePriorityWireNames, value);
}
std::string_view wire_name(RequestAction action) {
  return name_of(kRequestActionWireNames, action);
}
std::string_view wire_name(Lifecycle value) {
  return name_of(kLifecycleWireNames, value);
}
std::string_view wire_name(StopReason value) {
  return name_of(kStopReasonWireNames, value);
}
std::string_view wire_name(ApplyOutcome value) {
  return name_of(kApplyOutcomeWireNames, value);
}
std::string_view wire_name(ReplyKind kind) {
  return name_of(kReplyKindWireNames, kind);
}

Capabilities service_capabilities() {
  Capabilities capabilities;
  capabilities.protocol = kProtocolVersion;
  capabilities.schema = kSpecSchema;
  capabilities.flags.assign(kCapabilityFlags.begin(), kCapabilityFlags.end());
  capabilities.build_version = std::string(kBuildVersion);
  return capabilities;
}

}  // namespace managed_v3
