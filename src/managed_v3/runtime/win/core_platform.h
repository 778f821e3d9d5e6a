#pragma once
// The service's core platform: generations prepared in the private store, cores started with
// Win32, readiness through the controller client.

#include <memory>

#include "managed_v3/runtime/core_platform.h"

namespace managed_v3::runtime::win {

std::shared_ptr<CorePlatform> win32_core_platform();

}  // namespace managed_v3::runtime::win
