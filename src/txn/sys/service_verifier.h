#pragma once
// The verification of a freshly started service as the engine reaches it: one call that proves,
// within the budget, that "zelvor_service" runs and answers on its managed pipe as the install's
// own service. The Win32 implementation (win/win_service_verifier.h) builds a single-threaded
// run time for the call and runs txn::verify over the real pipe; tests give a scripted verifier.

#include <chrono>

#include "common/io_error.h"
#include "txn/sys/file_system.h"

namespace txn::sys {

class ServiceVerifier {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~ServiceVerifier() = default;

  // The pipe's server must run `expected_binary` (the service executable in the root's
  // "resources" folder). A failure is the I/O error the engine records
  // (txn::verify::into_io_error): a Windows code where one explains it, else a text.
  virtual common::IoResult<void> verify_started_service(const Path& expected_binary,
                                                        Duration budget) = 0;
};

}  // namespace txn::sys
