/*
 * Opens a named pipe before a deadline, writes one request and reads one reply framed by a 4-byte
 * little-endian length. open_pipe retries a busy or absent pipe until the time-out. write_all and
 * read_exactly loop over partial transfers and leave the Windows error in the caller's variable,
 * which pipe_exchange turns into an ExchangeStatus. pipe_send_and_hang_up uses the same open and
 * write steps but reads nothing.
 */
#include "tests/bench_tools/win/pipe_client.h"

#include <algorithm>

#include "common/win/handles.h"

namespace bench_tools::win {

namespace {

using common::win::UniqueHandle;

UniqueHandle open_pipe(const std::wstring& pipe, DWORD timeout_ms, DWORD& error) {
  // The deadline is fixed once, and the first attempt is always made, even with a time-out of 0.
  const ULONGLONG until = ::GetTickCount64() + timeout_ms;
  for (;;) {
    UniqueHandle handle(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    if (handle) return handle;
    error = ::GetLastError();
    const ULONGLONG now = ::GetTickCount64();
    if (now >= until) return UniqueHandle();
    // A busy pipe waits at most 100 ms per pass, or only what remains (with 40 ms left it waits 40
    // ms). An absent pipe is polled every 1 ms, and any other error fails at once.
    if (error == ERROR_PIPE_BUSY) {
      // Another client took the waiting instance; the server creates the next one shortly.
      ::WaitNamedPipeW(pipe.c_str(), static_cast<DWORD>(std::min<ULONGLONG>(until - now, 100)));
    } else if (error == ERROR_FILE_NOT_FOUND) {
      ::Sleep(1);
    } else {
      return UniqueHandle();
    }
  }
}

// Reads exactly `size` bytes; returns how many arrived before the end or an error.
std::size_t read_exactly(HANDLE pipe, char* out, std::size_t size, DWORD& error) {
  std::size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!::ReadFile(pipe, out + got, static_cast<DWORD>(size - got), &n, nullptr)) {
      error = ::GetLastError();
      // ERROR_MORE_DATA means a message-mode read took n bytes while more of the message remains,
      // so those bytes are kept and reading continues.
      if (error != ERROR_MORE_DATA) return got;
    }
    if (n == 0 && error != ERROR_MORE_DATA) return got;
    got += n;
  }
  return got;
}

bool write_all(HANDLE pipe, std::string_view bytes, DWORD& error) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(pipe, bytes.data() + written, static_cast<DWORD>(bytes.size() - written), &n,
                     nullptr) ||
        n == 0) {
      error = ::GetLastError();
      return false;
    }
    written += n;
  }
  return true;
}

}  // namespace

bool pipe_send_and_hang_up(const std::wstring& pipe, std::string_view bytes,
                           DWORD open_timeout_ms) {
  DWORD error = 0;
  UniqueHandle handle = open_pipe(pipe, open_timeout_ms, error);
  return handle && write_all(handle.get(), bytes, error);
}

Exchange pipe_exchange(const std::wstring& pipe, std::string_view bytes, DWORD open_timeout_ms) {
  Exchange result;
  UniqueHandle handle = open_pipe(pipe, open_timeout_ms, result.error);
  if (!handle) return result;
  ULONG pid = 0;
  if (::GetNamedPipeServerProcessId(handle.get(), &pid)) result.server_pid = pid;

  if (!write_all(handle.get(), bytes, result.error)) {
    result.status = ExchangeStatus::write_failed;
    return result;
  }

  char header[4];
  const std::size_t got = read_exactly(handle.get(), header, 4, result.error);
  // No header byte at all means the server closed without replying. One to three bytes is a cut
  // frame.
  if (got == 0) {
    result.status = ExchangeStatus::closed_without_reply;
    return result;
  }
  if (got < 4) {
    result.status = ExchangeStatus::broken_reply;
    return result;
  }
  std::uint32_t length = 0;
  // Little-endian: header bytes 01 02 00 00 give length 0x0201 = 513. A length of 0 reads nothing
  // and reports replied with an empty body.
  for (int i = 0; i < 4; ++i)
    length |= std::uint32_t(static_cast<unsigned char>(header[i])) << (8 * i);
  result.reply.assign(length, '\0');
  if (read_exactly(handle.get(), result.reply.data(), length, result.error) < length) {
    result.status = ExchangeStatus::broken_reply;
    return result;
  }
  result.status = ExchangeStatus::replied;
  return result;
}

const char* to_text(ExchangeStatus status) {
  switch (status) {
    case ExchangeStatus::replied:
      return "replied";
    case ExchangeStatus::closed_without_reply:
      return "closed_without_reply";
    case ExchangeStatus::open_failed:
      return "open_failed";
    case ExchangeStatus::write_failed:
      return "write_failed";
    case ExchangeStatus::broken_reply:
      return "broken_reply";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

}  // namespace bench_tools::win
