// Many mixed requests against one service: well-formed ones, malformed frames, requests from a
// client whose identity is rejected, and silent clients that the read deadline must end. The
// service must answer the last request of each kind exactly as it answered the first, and its
// handle count and private bytes must stay flat. Run it from outside the install root, so that
// every identity is rejected.

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench_tools/bench_requests.h"
#include "tests/bench_tools/win/commands.h"
#include "tests/bench_tools/win/service_session.h"

namespace bench_tools::win {

namespace {

struct Kind {
  std::string name;
  std::string bytes;
  std::string reply_type;  // "" when the service must close without a reply
  std::string error;       // the expected error code of an error reply
  bool hang_up = false;    // the client closes right after its bytes, without waiting
};

std::vector<Kind> kinds_for(const managed_v3::StateToken& token) {
  const managed_v3::StopToken stop{token.service_instance, token.intent_epoch};
  // One fixed request id per kind, so that equal answers are equal bytes.
  std::vector<Kind> kinds = {
      {"capabilities", frame(capabilities_request(1)), "capabilities", ""},
      {"status", frame(status_request(2)), "status", ""},
      {"protocol_2", frame(status_request_for_protocol(3, 2)), "error", "unsupported_protocol"},
      {"renew_rejected", frame(renew_request(4, stop)), "error", "client_identity_rejected"},
      {"stop_rejected", frame(stop_request(5, stop)), "error", "client_identity_rejected"},
      {"apply_rejected", frame(apply_request(6, token, bench_spec(2), 30000)), "error",
       "client_identity_rejected"},
      {"read_nodes_rejected", frame(read_nodes_request(7, token)), "error",
       "client_identity_rejected"},
      {"select_node_rejected", frame(select_node_request(8, token, "node-1")), "error",
       "client_identity_rejected"},
  };
  for (auto& malformed : malformed_frames()) {
    // A body cut short would otherwise hold every round for the whole read deadline; the
    // deadline itself is what the silent clients wait for.
    const bool hang_up = malformed.name == "truncated_body";
    kinds.push_back({"malformed_" + malformed.name, malformed.bytes, "", "", hang_up});
  }
  return kinds;
}

bool as_expected(const Kind& kind, const Exchange& result) {
  if (kind.reply_type.empty())
    return result.status == ExchangeStatus::closed_without_reply ||
           result.status == ExchangeStatus::write_failed;
  if (result.status != ExchangeStatus::replied) return false;
  const auto reply = parse_reply(result.reply);
  return reply && reply->type == kind.reply_type && reply->error == kind.error;
}

// A client that connects, sends `bytes` (possibly nothing) and waits for the service to close.
bool silent_client(const std::wstring& pipe, std::string_view bytes) {
  const auto result = pipe_exchange(pipe, bytes);
  return result.status == ExchangeStatus::closed_without_reply;
}

}  // namespace

int command_soak(const Options& options) {
  const std::wstring pipe = options.text(L"pipe", kServicePipe);
  const std::size_t count = options.number(L"count", 10000);
  const std::size_t warmup = options.number(L"warmup", 100);
  const std::size_t sample_every =
      std::max<std::uint64_t>(1, options.number(L"sample-every", 1000));
  const std::size_t silent_every = options.number(L"silent-every", 500);
  std::mt19937 random(static_cast<std::uint32_t>(options.number(L"seed", 1)));

  ServiceSession session(pipe);
  const auto first_status = session.status();
  if (!first_status) {
    std::printf("soak error=no_status\n");
    return 1;
  }
  const auto probe = ProcessProbe::open(session.server_pid(), host_pids_of(options).service);
  if (!probe) {
    std::printf("soak error=cannot_open_service pid=%lu\n", session.server_pid());
    return 1;
  }
  const auto kinds = kinds_for(first_status->token);
  std::map<std::string, std::string> first_reply, last_reply;
  std::map<std::string, std::size_t> sent, wrong;
  std::optional<ProcessSample> first_sample, last_sample;
  std::uint64_t peak_private = 0;
  DWORD peak_handles = 0;

  std::atomic<std::size_t> silent_started{0}, silent_closed{0};
  std::vector<std::thread> silent_threads;
  std::size_t in_a_row = 0;
  for (std::size_t i = 1; i <= count; ++i) {
    const Kind& kind = kinds[random() % kinds.size()];
    Exchange result;
    if (kind.hang_up) {
      result.status = pipe_send_and_hang_up(pipe, kind.bytes) ? ExchangeStatus::closed_without_reply
                                                              : ExchangeStatus::open_failed;
    } else {
      result = pipe_exchange(pipe, kind.bytes);
    }
    ++sent[kind.name];
    in_a_row = result.status == ExchangeStatus::open_failed ? in_a_row + 1 : 0;
    if (in_a_row == 20) {
      std::printf("soak error=service_gone i=%zu\n", i);
      for (auto& t : silent_threads) t.join();
      return 1;
    }
    if (!as_expected(kind, result)) {
      if (++wrong[kind.name] <= 3)
        std::printf("soak_unexpected i=%zu kind=%s status=%s error=%lu reply=%.200s\n", i,
                    kind.name.c_str(), to_text(result.status), result.error, result.reply.c_str());
    } else if (!kind.reply_type.empty()) {
      first_reply.try_emplace(kind.name, result.reply);
      last_reply[kind.name] = result.reply;
    }
    if (silent_every > 0 && i % silent_every == 0) {
      // Half of them send nothing, half a length prefix without its body.
      const std::string bytes = (i / silent_every) % 2 ? std::string() : std::string("\x10\0", 2);
      ++silent_started;
      silent_threads.emplace_back([&, bytes] {
        if (silent_client(pipe, bytes)) ++silent_closed;
      });
    }
    if (i == warmup || i % sample_every == 0 || i == count) {
      if (silent_every > 0 && i == count) {
        for (auto& t : silent_threads) t.join();
        silent_threads.clear();
      }
      const auto s = probe->sample();
      if (!s) {
        std::printf("soak error=service_ended i=%zu\n", i);
        return 1;
      }
      if (!first_sample && i >= warmup) first_sample = s;
      last_sample = s;
      peak_private = std::max(peak_private, s->private_bytes);
      peak_handles = std::max(peak_handles, s->handles);
      std::printf("soak_sample i=%zu cpu_ms=%.1f private_bytes=%llu handles=%lu\n", i, s->cpu_ms,
                  static_cast<unsigned long long>(s->private_bytes), s->handles);
      std::fflush(stdout);
    }
  }
  for (auto& t : silent_threads) t.join();

  std::size_t unexpected = 0, changed = 0;
  for (const auto& kind : kinds) {
    unexpected += wrong[kind.name];
    const bool same = first_reply[kind.name] == last_reply[kind.name];
    if (!same) ++changed;
    std::printf("soak_kind name=%s sent=%zu unexpected=%zu last_equals_first=%d\n",
                kind.name.c_str(), sent[kind.name], wrong[kind.name], same);
  }
  std::printf(
      "soak requests=%zu unexpected=%zu kinds_changed=%zu silent=%zu silent_closed=%zu "
      "private_bytes_first=%llu private_bytes_last=%llu private_bytes_peak=%llu "
      "handles_first=%lu handles_last=%lu handles_peak=%lu\n",
      count, unexpected, changed, silent_started.load(), silent_closed.load(),
      static_cast<unsigned long long>(first_sample->private_bytes),
      static_cast<unsigned long long>(last_sample->private_bytes),
      static_cast<unsigned long long>(peak_private), first_sample->handles, last_sample->handles,
      peak_handles);
  return unexpected == 0 && changed == 0 && silent_closed == silent_started ? 0 : 1;
}

}  // namespace bench_tools::win
