#include "managed_v3/protocol/spec.h"

namespace managed_v3 {

namespace {
// Only a value forged by a cast can be out of range; it still gets a real name.
template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : names[0];
}
}  // namespace

std::string_view wire_name(Network value) {
  return name_of(kNetworkWireNames, value);
}
std::string_view wire_name(VlessFlow value) {
  return name_of(kVlessFlowWireNames, value);
}
std::string_view wire_name(Fingerprint value) {
  return name_of(kFingerprintWireNames, value);
}
std::string_view wire_name(VmessCipher value) {
  return name_of(kVmessCipherWireNames, value);
}
std::string_view wire_name(SsCipher value) {
  return name_of(kSsCipherWireNames, value);
}
std::string_view wire_name(NodeKind kind) {
  return name_of(kNodeKindWireNames, kind);
}

const NodeEndpoint& ManagedNode::endpoint() const {
  return std::visit([](const auto& node) -> const NodeEndpoint& { return node.endpoint; }, value);
}

}  // namespace managed_v3
