#pragma once
// The verified pipe client as the runtime's Client: the runtime keeps it as lease owner and
// client-table key through the narrow portable interface.

#include <memory>

#include "managed_v3/identity/win/client_identity.h"
#include "managed_v3/runtime/client.h"

namespace managed_v3::runtime::win {

class PipeClient final : public Client {
 public:
  explicit PipeClient(identity::ClientIdentityRef identity) : identity_(std::move(identity)) {}

  bool is_alive() const override;
  // Only another pipe client can be the same client.
  bool same_client(const Client& other) const override;
  const std::vector<std::uint8_t>& user_sid() const override;

  const identity::ClientIdentityRef& identity() const { return identity_; }

 private:
  identity::ClientIdentityRef identity_;
};

std::shared_ptr<const Client> runtime_client(identity::ClientIdentityRef identity);

}  // namespace managed_v3::runtime::win
