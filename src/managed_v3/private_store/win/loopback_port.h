#pragma once
// A loopback TCP port that is free right now, for a core's controller.

#include <cstdint>

#include "managed_v3/private_store/win/security.h"

namespace managed_v3::private_store {

// Binds a listener to 127.0.0.1 port 0, reads the port the system chose and closes the socket;
// core_failed when any of that fails.
StoreResult<std::uint16_t> free_loopback_port();

}  // namespace managed_v3::private_store
