/*
 * Maps each specification enumeration to its wire string through detail::name_in, and returns a
 * node's endpoint from whichever kind the node holds.
 */
#include "managed_v3/protocol/spec.h"

#include "managed_v3/protocol/wire_names.h"

namespace managed_v3 {

std::string_view wire_name(Network value) {
  return detail::name_in(kNetworkWireNames, value);
}
std::string_view wire_name(VlessFlow value) {
  return detail::name_in(kVlessFlowWireNames, value);
}
std::string_view wire_name(Fingerprint value) {
  return detail::name_in(kFingerprintWireNames, value);
}
std::string_view wire_name(VmessCipher value) {
  return detail::name_in(kVmessCipherWireNames, value);
}
std::string_view wire_name(SsCipher value) {
  return detail::name_in(kSsCipherWireNames, value);
}
std::string_view wire_name(NodeKind kind) {
  return detail::name_in(kNodeKindWireNames, kind);
}

const NodeEndpoint& ManagedNode::endpoint() const {
  // Every node alternative has an `endpoint` member, so one generic lambda covers all five. The
  // returned reference points into `value` and stays valid only while the node lives and keeps
  // that alternative.
  return std::visit([](const auto& node) -> const NodeEndpoint& { return node.endpoint; }, value);
}

}  // namespace managed_v3
