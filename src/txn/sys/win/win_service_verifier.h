#pragma once
// The verification of a started service over the real pipe: a run time built for the call,
// txn::verify over the given service manager and the Win32 pipe.

#include "txn/sys/service_control.h"
#include "txn/sys/service_verifier.h"

namespace txn::sys {

class WinServiceVerifier final : public ServiceVerifier {
 public:
  explicit WinServiceVerifier(ServiceControl& services) : services_(services) {}

  common::IoResult<void> verify_started_service(const Path& expected_binary,
                                                Duration budget) override;

 private:
  ServiceControl& services_;
};

}  // namespace txn::sys
