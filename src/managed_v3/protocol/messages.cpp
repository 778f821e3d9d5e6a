/*
 * Defines the wire-name lookups for the protocol's reply and request enumerations, along with the
 * capabilities the service announces. Each wire_name looks up the value in its enumeration's name
 * table through detail::name_in. Because of that, a table's order must follow its enumeration's
 * order.
 */
#include <cstddef>

#include "managed_v3/protocol/reply.h"
#include "managed_v3/protocol/request.h"
#include "managed_v3/protocol/wire_names.h"

namespace managed_v3 {

std::string_view wire_name(ProbeTarget value) {
  return detail::name_in(kProbeTargetWireNames, value);
}
std::string_view wire_name(ProbePriority value) {
  return detail::name_in(kProbePriorityWireNames, value);
}
std::string_view wire_name(RequestAction action) {
  return detail::name_in(kRequestActionWireNames, action);
}
std::string_view wire_name(Lifecycle value) {
  return detail::name_in(kLifecycleWireNames, value);
}
std::string_view wire_name(StopReason value) {
  return detail::name_in(kStopReasonWireNames, value);
}
std::string_view wire_name(ApplyOutcome value) {
  return detail::name_in(kApplyOutcomeWireNames, value);
}
std::string_view wire_name(ReplyKind kind) {
  return detail::name_in(kReplyKindWireNames, kind);
}

// Copies the constant flags and build version into a new value on every call. Callers can change
// the result without affecting the constants.
Capabilities service_capabilities() {
  Capabilities capabilities;
  capabilities.protocol = kProtocolVersion;
  capabilities.schema = kSpecSchema;
  capabilities.flags.assign(kCapabilityFlags.begin(), kCapabilityFlags.end());
  capabilities.build_version = std::string(kBuildVersion);
  return capabilities;
}

}  // namespace managed_v3
