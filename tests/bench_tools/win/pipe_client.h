#pragma once
// The client side of one exchange on a named pipe: connect, write the bytes of one request,
// read one reply frame or the end of the connection. Synchronous; one exchange per connection,
// as the service serves them.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bench_tools::win {

enum class ExchangeStatus {
  replied,               // a whole reply frame was read
  closed_without_reply,  // the server ended the connection before any reply byte
  open_failed,           // no instance could be opened within the time-out
  write_failed,          // the request could not be written (the server may have closed)
  broken_reply,          // the connection ended inside a reply frame
};

struct Exchange {
  ExchangeStatus status = ExchangeStatus::open_failed;
  std::string reply;     // the reply frame's body
  DWORD error = 0;       // the Windows error behind a failure
  DWORD server_pid = 0;  // the pipe server's process id, once connected
};

// Waits up to `open_timeout_ms` for a free instance when every instance is busy.
Exchange pipe_exchange(const std::wstring& pipe, std::string_view bytes,
                       DWORD open_timeout_ms = 10000);

// Opens the pipe, writes `bytes` and closes at once without reading: a client that gives up in the
// middle of its frame. Returns whether the bytes were written.
bool pipe_send_and_hang_up(const std::wstring& pipe, std::string_view bytes,
                           DWORD open_timeout_ms = 10000);

const char* to_text(ExchangeStatus status);

}  // namespace bench_tools::win
