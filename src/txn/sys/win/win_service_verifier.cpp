/*
 * Runs verify::run_verification for a started service with the service manager given at
 * construction and a new WinPipeOpener made for each call, within the given budget.
 */
#include "txn/sys/win/win_service_verifier.h"

#include <memory>

#include "managed_v3/client/win/win_pipe_opener.h"
#include "txn/verify/verify_run.h"

namespace txn::sys {

common::IoResult<void> WinServiceVerifier::verify_started_service(const Path& expected_binary,
                                                                  Duration budget) {
  return verify::run_verification(services_,
                                  std::make_shared<managed_v3::client::win::WinPipeOpener>(),
                                  expected_binary, budget);
}

}  // namespace txn::sys
