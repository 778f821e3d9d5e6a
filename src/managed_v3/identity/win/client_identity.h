#pragma once
// Who is at the other end of a connected pipe instance: the install's own desktop client
// process, its creation time, session and user, with open handles that prove its image file.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/io_error.h"
#include "common/win/handles.h"
#include "managed_v3/identity/client_facts.h"
#include "managed_v3/identity/win/handle_chain.h"

namespace managed_v3::identity {

// Immutable once built and shared by reference count; the last reference closes every handle.
class ClientIdentity {
 public:
  ClientIdentity(common::win::UniqueHandle process, ClientFacts facts, HandleChain image_handles)
      : process_(std::move(process)),
        facts_(std::move(facts)),
        image_handles_(std::move(image_handles)) {}
  ClientIdentity(const ClientIdentity&) = delete;
  ClientIdentity& operator=(const ClientIdentity&) = delete;

  // The process handle is present and the process has not ended.
  bool is_alive() const;
  // Same process id, creation time, session and user.
  bool same_client(const ClientIdentity& other) const {
    return identity::same_client(facts_, other.facts_);
  }
  // Same user SID.
  bool same_user(const ClientIdentity& other) const {
    return identity::same_user(facts_, other.facts_);
  }

  HANDLE process() const { return process_.get(); }
  const ClientFacts& facts() const { return facts_; }
  std::uint32_t process_id() const { return facts_.process_id; }
  std::uint64_t creation_time() const { return facts_.creation_time; }
  std::uint32_t session_id() const { return facts_.session_id; }
  std::span<const std::uint8_t> user_sid() const { return facts_.user_sid; }
  const HandleChain& image_handles() const { return image_handles_; }

 private:
  common::win::UniqueHandle process_;  // SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION
  ClientFacts facts_;
  HandleChain image_handles_;
};

using ClientIdentityRef = std::shared_ptr<const ClientIdentity>;

// The install's client executable: the parent of the folder that holds this program, joined
// with "zelvor-client.exe". A program path that cannot be read is that system error; a path
// without such a folder is "service_identity_rejected".
common::IoResult<std::wstring> expected_client_path();

// Identifies the client of a connected pipe instance; the client must run the executable that
// expected_client_path names. Any refusal is "service_identity_rejected". Blocking.
common::IoResult<ClientIdentityRef> identify_pipe_client(HANDLE pipe);

// The same with the expected executable's path supplied by the caller, asked for at the point
// where the identification needs it.
common::IoResult<ClientIdentityRef> identify_pipe_client(
    HANDLE pipe, const std::function<common::IoResult<std::wstring>()>& expected_path);

}  // namespace managed_v3::identity
