// A second baseline for the round trip: the same echo as zelvor-bench-echo, but built from the
// service's own pieces (its pipe instances on the Asio run time, its frame reader and writer with
// their 2-second deadlines), with an optional identification of each client as the service
// makes it. Between the minimal echo, this one and the service, the round trip's gap splits
// into run time, identity and the service's own work.
//
//   zelvor-bench-asio-echo --pipe \\.\pipe\NAME [--reply-bytes N] [--identify 1]
//                          [--lifetime-s S]

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>

#include "common/async/asio.h"
#include "common/async/clock.h"
#include "managed_v3/server/win/pipe_instance.h"
#include "managed_v3/server/win/pipe_server_instance.h"
#include "managed_v3/transport/frame.h"

#include "tests/common/win/wide_args.h"

namespace {

namespace asio = boost::asio;
using common::async::Awaitable;
using managed_v3::server::PipeInstance;
using managed_v3::server::win::PipeServerInstance;

// The service's instances carry the service's pipe name; this one takes its own.
std::wstring g_pipe_name;
HANDLE WINAPI create_named(LPCWSTR, DWORD open_mode, DWORD pipe_mode, DWORD instances,
                           DWORD out_size, DWORD in_size, DWORD timeout,
                           LPSECURITY_ATTRIBUTES attributes) {
  return ::CreateNamedPipeW(g_pipe_name.c_str(), open_mode, pipe_mode, instances, out_size, in_size,
                            timeout, attributes);
}

struct Settings {
  std::size_t reply_bytes = 0;
  bool identify = false;
};

Awaitable<void> serve_one(std::unique_ptr<PipeServerInstance> instance, Settings settings) {
  common::async::SystemClock clock;
  if (settings.identify) (void)instance->identify_client();
  auto reading = managed_v3::transport::read_frame(*instance, 8 * 1024 * 1024, clock,
                                                   clock.now() + std::chrono::seconds(2));
  auto body = co_await std::move(reading);
  if (!body) co_return;
  std::string reply = std::move(*body);
  if (settings.reply_bytes >= 2) {
    reply.assign(settings.reply_bytes, 'x');
    reply.front() = reply.back() = '"';
  }
  auto writing = managed_v3::transport::write_frame(*instance, reply, clock,
                                                    clock.now() + std::chrono::seconds(2));
  (void)co_await std::move(writing);
}

Awaitable<void> accept_loop(Settings settings) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto created =
        managed_v3::server::detail::create_pipe_instance_with(&create_named, executor, false);
    if (!created) {
      std::fprintf(stderr, "cannot create the pipe\n");
      co_return;
    }
    auto instance = std::make_unique<PipeServerInstance>(std::move(*created));
    auto connected = co_await instance->connect();
    if (!connected || *connected != managed_v3::server::ConnectOutcome::connected) continue;
    asio::co_spawn(executor, serve_one(std::move(instance), settings), asio::detached);
  }
}

int run(int argc, wchar_t** argv) {
  Settings settings;
  double lifetime_s = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring key = argv[i];
    if (key == L"--pipe") {
      g_pipe_name = argv[i + 1];
    } else if (key == L"--reply-bytes") {
      settings.reply_bytes = std::wcstoul(argv[i + 1], nullptr, 10);
    } else if (key == L"--identify") {
      settings.identify = std::wcstoul(argv[i + 1], nullptr, 10) != 0;
    } else if (key == L"--lifetime-s") {
      lifetime_s = std::wcstod(argv[i + 1], nullptr);
    } else {
      std::fprintf(stderr, "unknown option %ls\n", argv[i]);
      return 2;
    }
  }
  if (g_pipe_name.empty()) {
    std::fprintf(stderr,
                 "usage: zelvor-bench-asio-echo --pipe NAME [--reply-bytes N] "
                 "[--identify 1] [--lifetime-s S]\n");
    return 2;
  }
  asio::io_context io(1);
  asio::co_spawn(io, accept_loop(settings), asio::detached);
  std::printf("echo listening on %ls\n", g_pipe_name.c_str());
  std::fflush(stdout);
  io.run_for(std::chrono::milliseconds(static_cast<long long>(lifetime_s * 1000)));
  return 0;
}

}  // namespace

int main() {
  return run_with_wide_args(run);
}
