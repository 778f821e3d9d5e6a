#pragma once
// A loopback TCP port that is free right now, for a core's controller.

#include <winsock2.h>

#include <cstdint>

#include "managed_v3/private_store/win/security.h"

namespace managed_v3::private_store {

// Binds a listener to 127.0.0.1 port 0, reads the port the system chose and closes the socket;
// core_failed when any of that fails.
StoreResult<std::uint16_t> free_loopback_port();

namespace detail {
using GetSocketNameFunction = decltype(&::getsockname);
// free_loopback_port with the system's socket-name call supplied, so that tests can give the port
// in the network's byte order themselves: whether it is turned into the host's shows nowhere else,
// since a port taken the wrong way round is almost always free as well.
StoreResult<std::uint16_t> free_loopback_port_with(GetSocketNameFunction socket_name);
}  // namespace detail

}  // namespace managed_v3::private_store
