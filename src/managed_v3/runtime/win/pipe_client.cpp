/*
 * Adapts a verified client identity to the runtime's Client interface by forwarding liveness,
 * sameness and the user SID to the shared identity it holds.
 */
#include "managed_v3/runtime/win/pipe_client.h"

namespace managed_v3::runtime::win {

bool PipeClient::is_alive() const {
  return identity_->is_alive();
}

bool PipeClient::same_client(const Client& other) const {
  // dynamic_cast gives null for any other Client type, and then the answer is false.
  auto* pipe_client = dynamic_cast<const PipeClient*>(&other);
  return pipe_client && identity_->same_client(*pipe_client->identity_);
}

const std::vector<std::uint8_t>& PipeClient::user_sid() const {
  return identity_->facts().user_sid;
}

std::shared_ptr<const Client> runtime_client(identity::ClientIdentityRef identity) {
  return std::make_shared<PipeClient>(std::move(identity));
}

}  // namespace managed_v3::runtime::win
