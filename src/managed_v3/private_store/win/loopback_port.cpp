#include <winsock2.h>
#include <ws2tcpip.h>

#include "managed_v3/private_store/win/loopback_port.h"

namespace managed_v3::private_store {
namespace {

// Winsock is reference counted per process: this pairs with whatever else started it.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data{};
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (started_) ::WSACleanup();
  }
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

class Socket {
 public:
  explicit Socket(SOCKET s) : socket_(s) {}
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

}  // namespace

StoreResult<std::uint16_t> free_loopback_port() {
  return detail::free_loopback_port_with(&::getsockname);
}

StoreResult<std::uint16_t> detail::free_loopback_port_with(GetSocketNameFunction socket_name) {
  // Declared before the listener, so the socket is closed before Winsock is cleaned up.
  WinsockSession winsock;
  if (!winsock.started()) return common::fail(ErrorCode::CoreFailed);
  Socket listener(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (listener.get() == INVALID_SOCKET) return common::fail(ErrorCode::CoreFailed);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to pick a free port.
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return common::fail(ErrorCode::CoreFailed);
  }
  sockaddr_in bound{};
  int length = sizeof bound;
  if (socket_name(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      bound.sin_family != AF_INET) {
    return common::fail(ErrorCode::CoreFailed);
  }
  // The port arrives in the network's byte order; 0x1F90 read as stored becomes port 8080 here on
  // a little-endian host.
  const std::uint16_t port = ntohs(bound.sin_port);
  // Port 0 means no port was assigned and is refused.
  if (port == 0) return common::fail(ErrorCode::CoreFailed);
  return port;
}

}  // namespace managed_v3::private_store
