#pragma once
// A scripted verification of the started service: it answers with the result it is given and
// remembers every call (the expected binary and the budget).

#include <vector>

#include "txn/sys/service_verifier.h"

namespace txn::fake {

class FakeServiceVerifier final : public sys::ServiceVerifier {
 public:
  struct Call {
    sys::Path expected_binary;
    Duration budget{};
  };

  common::IoResult<void> verify_started_service(const sys::Path& expected_binary,
                                                Duration budget) override {
    calls.push_back(Call{expected_binary, budget});
    return result;
  }

  common::IoResult<void> result;
  std::vector<Call> calls;
};

}  // namespace txn::fake
