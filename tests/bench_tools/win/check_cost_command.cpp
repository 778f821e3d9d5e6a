// What the service's own checks cost on this system, step by step, measured with the service's
// code in this process: the identity check that every pipe connection passes (the whole check
// against this process as the pipe client, the trusted walk of the expected client, the image
// comparison), and the file checks of a generation's preparation (the trusted walk of a data
// file, reading and hashing the core executable). Run as the install's client, so that the
// identity check passes as it does for the real client.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/win/handles.h"
#include "managed_v3/identity/win/client_identity.h"
#include "managed_v3/identity/win/process_image.h"
#include "managed_v3/identity/win/trusted_path.h"
#include "managed_v3/private_store/win/sha256.h"
#include "tests/bench_tools/latency_stats.h"
#include "tests/bench_tools/win/commands.h"
#include "tests/bench_tools/win/install_root.h"
#include "tests/bench_tools/win/service_session.h"

namespace bench_tools::win {

namespace {

using common::win::UniqueHandle;

// Runs `step` `count` times and prints its median and p99; false when any run failed.
bool measure(const char* name, std::size_t count, const std::function<bool()>& step) {
  std::vector<double> us;
  for (std::size_t i = 0; i < count; ++i) {
    const double start = now_us();
    if (!step()) {
      std::printf("check_cost step=%s error=failed run=%zu\n", name, i);
      return false;
    }
    us.push_back(now_us() - start);
  }
  const auto s = summarize(us);
  std::printf("check_cost step=%s count=%zu median_us=%.1f p99_us=%.1f\n", name, s.count, s.median,
              s.p99);
  std::fflush(stdout);
  return true;
}

// A pipe whose client end this process holds, so that its server end names this process as the
// client.
struct SelfConnectedPipe {
  UniqueHandle server;
  UniqueHandle client;
};

std::optional<SelfConnectedPipe> connect_to_self() {
  const std::wstring name =
      L"\\\\.\\pipe\\zelvor-bench-check-cost-" + std::to_wstring(::GetCurrentProcessId());
  SelfConnectedPipe pipe;
  pipe.server.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
                                       0, nullptr));
  if (!pipe.server) return std::nullopt;
  pipe.client.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!pipe.client) return std::nullopt;
  if (!::ConnectNamedPipe(pipe.server.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
    return std::nullopt;
  return pipe;
}

std::vector<std::uint8_t> read_whole(const std::wstring& path) {
  std::vector<std::uint8_t> bytes;
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!file) return bytes;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return bytes;
  bytes.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1 << 20));
    if (!::ReadFile(file.get(), bytes.data() + filled, chunk, &got, nullptr) || got == 0) break;
    filled += got;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

int command_check_cost(const Options& options) {
  const std::size_t count = options.number(L"count", 200);
  const std::wstring root = options.text(L"root", own_folder());
  const std::wstring expected = root + L"\\zelvor-client.exe";
  const std::wstring data_file = root + L"\\resources\\Country.mmdb";
  const std::wstring core = root + L"\\zelvor-mihomo.exe";

  auto pipe = connect_to_self();
  if (!pipe) {
    std::printf("check_cost error=cannot_connect_to_self\n");
    return 1;
  }
  const auto expected_path = [&]() -> common::IoResult<std::wstring> { return expected; };
  bool ok = true;
  ok &= measure("identify_pipe_client", count, [&] {
    return managed_v3::identity::identify_pipe_client(pipe->server.get(), expected_path).ok();
  });
  ok &= measure("trusted_walk_client", count,
                [&] { return managed_v3::identity::open_trusted_path(expected).ok(); });
  ok &= measure("verify_process_image", count, [&] {
    return managed_v3::identity::verify_process_image(expected, ::GetCurrentProcess()).ok();
  });
  ok &= measure("trusted_walk_data_file", count,
                [&] { return managed_v3::identity::open_trusted_path(data_file).ok(); });
  std::size_t core_bytes = 0;
  ok &= measure("read_core", std::max<std::size_t>(1, count / 20), [&] {
    core_bytes = read_whole(core).size();
    return core_bytes > 0;
  });
  const auto bytes = read_whole(core);
  ok &= measure("sha256_core", std::max<std::size_t>(1, count / 20),
                [&] { return managed_v3::private_store::sha256_hex(bytes).has_value(); });
  std::printf("check_cost core_bytes=%zu\n", core_bytes);
  return ok ? 0 : 1;
}

}  // namespace bench_tools::win
