#pragma once
// The protocol as the load client speaks it: one request per connection, replies read with a
// plain JSON parser, the state token carried from reply to request, and the clocks used to time
// exchanges.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "managed_v3/protocol/tokens.h"
#include "tests/bench_tools/win/pipe_client.h"

namespace bench_tools::win {

inline constexpr const wchar_t* kServicePipe = L"\\\\.\\pipe\\zelvor-service-v3";

struct Reply {
  std::string type;   // "capabilities", "status", "apply", ..., "error"
  std::string error;  // the error code of an error reply
  managed_v3::StateToken token;
  nlohmann::json data;
};

// Nothing when the body is not a reply envelope.
std::optional<Reply> parse_reply(const std::string& body);

// The status payload's lifecycle, or "" when it has none.
std::string lifecycle_of(const nlohmann::json& status);

class ServiceSession {
 public:
  explicit ServiceSession(std::wstring pipe) : pipe_(std::move(pipe)) {}

  // Sends one request text and decodes the reply; nothing when no reply came back.
  std::optional<Reply> call(const std::string& request_text);
  std::optional<Reply> status();
  std::uint64_t next_id() { return ++request_id_; }
  const std::wstring& pipe() const { return pipe_; }
  DWORD server_pid() const { return server_pid_; }

  // Stops the core (the caller must own the lease or there must be none) and waits up to
  // `timeout_ms` until the lifecycle reads stopped or failed.
  bool stop_and_wait(DWORD timeout_ms);
  // Polls status every `interval_ms` until `done(lifecycle, status data, token)` holds.
  template <class Done>
  std::optional<Reply> wait_status(DWORD timeout_ms, DWORD interval_ms, Done done) {
    const ULONGLONG until = ::GetTickCount64() + timeout_ms;
    for (;;) {
      auto reply = status();
      if (reply && reply->type == "status" && done(lifecycle_of(reply->data), *reply)) return reply;
      if (::GetTickCount64() >= until) return std::nullopt;
      ::Sleep(interval_ms);
    }
  }

 private:
  std::wstring pipe_;
  std::uint64_t request_id_ = 0;
  DWORD server_pid_ = 0;
};

// Microseconds on the performance counter.
double now_us();
// The system time in 100-ns units since 1601, as other processes on this machine see it.
std::uint64_t wall_time_100ns();

}  // namespace bench_tools::win
