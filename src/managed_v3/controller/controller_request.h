#pragma once
// The description of one controller request, built by the caller and carried out by
// `send_with_deadline`.

#include <chrono>
#include <cstdint>
#include <string>

#include "managed_v3/controller/core_handle.h"

namespace managed_v3::controller {

enum class Method { get, put, del };

struct ControllerRequest {
  Method method = Method::get;
  // The request target in origin form, sent unchanged.
  std::string path;
  // Empty for every request but node selection.
  std::string body;
  // The whole request must end within this time.
  std::chrono::milliseconds timeout{0};
  const CoreHandle& handle;
  // The largest number of answer body bytes accepted.
  std::uint64_t limit = 0;
  // 0: the result is the whole body; n > 0: the result is the n-th line of the body.
  std::uint32_t lines = 0;
};

}  // namespace managed_v3::controller
