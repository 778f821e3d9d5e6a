#pragma once
// The real pipe behind the installer's client: "\\.\pipe\zelvor-service-v3" opened and proven
// by managed_v3::identity::connect_verified_pipe, registered with the run time as an overlapped
// stream once it reaches the scheduler's thread.

#include "managed_v3/client/verified_pipe.h"

namespace managed_v3::client::win {

class WinPipeOpener final : public PipeOpener {
 public:
  ClientResult<std::unique_ptr<VerifiedPipe>> open(
      std::u16string_view expected_binary_path) override;
};

}  // namespace managed_v3::client::win
