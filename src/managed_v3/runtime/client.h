#pragma once
// The verified pipe client as the runtime sees it: whether its process still lives, whether
// another identity is the same client process, and its user. The service adapts the pipe-client
// identity to this; tests fake it.

#include <cstdint>
#include <vector>

namespace managed_v3::runtime {

class Client {
 public:
  virtual ~Client() = default;

  // The client's process has not exited (a query that fails counts as exited).
  virtual bool is_alive() const = 0;
  // Both identities name the same process (same process id and creation time).
  virtual bool same_client(const Client& other) const = 0;
  // The bytes of the client's token user SID.
  virtual const std::vector<std::uint8_t>& user_sid() const = 0;

  bool same_user(const Client& other) const { return user_sid() == other.user_sid(); }
};

}  // namespace managed_v3::runtime
