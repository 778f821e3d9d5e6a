// The baseline of the pipe benchmarks: a minimal overlapped named-pipe server. Like the service it
// keeps one unconnected instance waiting, creates the next one when a client connects, reads one
// frame (4-byte little-endian length, then the body), writes one reply frame and closes the
// instance; unlike the service it does nothing else. One thread, one completion port.
//
//   zelvor-bench-echo --pipe \\.\pipe\NAME [--reply-bytes N] [--lifetime-s S]
//
// The reply body is the request body itself, or N bytes of JSON text when --reply-bytes is given
// (so that the baseline moves as many bytes as the service's reply it stands for).

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "tests/common/win/wide_args.h"

namespace {

// The service's pipe settings: byte mode, 64 KiB buffers, 18 instances, no remote clients.
constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
constexpr DWORD kPipeMode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kMaxInstances = 18;
constexpr DWORD kBufferSize = 65536;
constexpr std::uint32_t kMaxBody = 8 * 1024 * 1024;

struct Connection {
  OVERLAPPED overlapped{};  // first member: completions are mapped back to the connection
  HANDLE pipe = INVALID_HANDLE_VALUE;
  enum class Step { connecting, reading_length, reading_body, writing } step = Step::connecting;
  char length[4] = {};
  std::string body;
  std::string reply;
  std::size_t done = 0;
};

struct Server {
  std::wstring name;
  std::size_t reply_bytes = 0;  // 0: echo the request body
  HANDLE port = nullptr;
  bool listening = false;
  unsigned long long served = 0;
};

void finish(Server& server, Connection* c);
void listen_next(Server& server);

void close_connection(Connection* c) {
  if (c->pipe != INVALID_HANDLE_VALUE) ::CloseHandle(c->pipe);
  delete c;
}

void issue_read(Server& server, Connection* c, char* into, std::size_t size) {
  c->overlapped = OVERLAPPED{};
  if (!::ReadFile(c->pipe, into, static_cast<DWORD>(size), nullptr, &c->overlapped) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    finish(server, c);
  }
}

void issue_write(Server& server, Connection* c) {
  c->overlapped = OVERLAPPED{};
  if (!::WriteFile(c->pipe, c->reply.data() + c->done,
                   static_cast<DWORD>(c->reply.size() - c->done), nullptr, &c->overlapped) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    finish(server, c);
  }
}

void start_reply(Server& server, Connection* c) {
  std::string body;
  if (server.reply_bytes == 0) {
    body = std::move(c->body);
  } else {
    body.assign(server.reply_bytes, 'x');
    body.front() = '"';
    body.back() = '"';
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  c->reply.clear();
  for (int shift = 0; shift < 32; shift += 8) c->reply.push_back(static_cast<char>(n >> shift));
  c->reply += body;
  c->step = Connection::Step::writing;
  c->done = 0;
  issue_write(server, c);
}

void on_connected(Server& server, Connection* c) {
  server.listening = false;
  listen_next(server);
  c->step = Connection::Step::reading_length;
  c->done = 0;
  issue_read(server, c, c->length, 4);
}

// Ends a connection; a listener that could not be replaced before gets another chance.
void finish(Server& server, Connection* c) {
  const bool was_listening = c->step == Connection::Step::connecting;
  close_connection(c);
  if (was_listening) server.listening = false;
  if (!server.listening) listen_next(server);
}

void listen_next(Server& server) {
  HANDLE pipe = ::CreateNamedPipeW(server.name.c_str(), kOpenMode, kPipeMode, kMaxInstances,
                                   kBufferSize, kBufferSize, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return;  // all instances busy: retried when one ends
  if (::CreateIoCompletionPort(pipe, server.port, 0, 0) == nullptr) {
    ::CloseHandle(pipe);
    return;
  }
  auto* c = new Connection;
  c->pipe = pipe;
  server.listening = true;
  if (::ConnectNamedPipe(pipe, &c->overlapped)) {
    on_connected(server, c);
    return;
  }
  switch (::GetLastError()) {
    case ERROR_IO_PENDING:
      return;
    case ERROR_PIPE_CONNECTED:  // connected between creation and the call: no completion comes
      on_connected(server, c);
      return;
    default:  // ERROR_NO_DATA: the client came and went
      server.listening = false;
      close_connection(c);
      listen_next(server);
      return;
  }
}

void on_completion(Server& server, Connection* c, bool ok, DWORD bytes) {
  switch (c->step) {
    case Connection::Step::connecting:
      if (!ok) {
        finish(server, c);
        return;
      }
      on_connected(server, c);
      return;
    case Connection::Step::reading_length: {
      if (!ok || bytes == 0) return finish(server, c);
      c->done += bytes;
      if (c->done < 4) return issue_read(server, c, c->length + c->done, 4 - c->done);
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i)
        n |= std::uint32_t(static_cast<unsigned char>(c->length[i])) << (8 * i);
      if (n == 0 || n > kMaxBody) return finish(server, c);
      c->body.assign(n, '\0');
      c->step = Connection::Step::reading_body;
      c->done = 0;
      return issue_read(server, c, c->body.data(), n);
    }
    case Connection::Step::reading_body:
      if (!ok || bytes == 0) return finish(server, c);
      c->done += bytes;
      if (c->done < c->body.size())
        return issue_read(server, c, c->body.data() + c->done, c->body.size() - c->done);
      return start_reply(server, c);
    case Connection::Step::writing:
      if (!ok || bytes == 0) return finish(server, c);
      c->done += bytes;
      if (c->done < c->reply.size()) return issue_write(server, c);
      ++server.served;
      return finish(server, c);
  }
}

int run(int argc, wchar_t** argv) {
  Server server;
  double lifetime_s = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring key = argv[i];
    if (key == L"--pipe") {
      server.name = argv[i + 1];
    } else if (key == L"--reply-bytes") {
      server.reply_bytes = std::wcstoul(argv[i + 1], nullptr, 10);
    } else if (key == L"--lifetime-s") {
      lifetime_s = std::wcstod(argv[i + 1], nullptr);
    } else {
      std::fprintf(stderr, "unknown option %ls\n", argv[i]);
      return 2;
    }
  }
  if (server.name.empty() || server.reply_bytes == 1) {
    std::fprintf(stderr,
                 "usage: zelvor-bench-echo --pipe NAME [--reply-bytes N>=2] [--lifetime-s S]\n");
    return 2;
  }
  server.port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (server.port == nullptr) return 3;
  listen_next(server);
  if (!server.listening) {
    std::fprintf(stderr, "cannot create the pipe %ls (%lu)\n", server.name.c_str(),
                 ::GetLastError());
    return 3;
  }
  std::printf("echo listening on %ls\n", server.name.c_str());
  std::fflush(stdout);
  const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(lifetime_s * 1000);
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= until) break;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok =
        ::GetQueuedCompletionStatus(server.port, &bytes, &key, &overlapped,
                                    static_cast<DWORD>(std::min<ULONGLONG>(until - now, 1000)));
    if (overlapped == nullptr) continue;  // time-out
    on_completion(server, reinterpret_cast<Connection*>(overlapped), ok != FALSE, bytes);
  }
  std::printf("echo served %llu requests\n", server.served);
  return 0;
}

}  // namespace

int main() {
  return run_with_wide_args(run);
}
