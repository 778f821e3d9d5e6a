// Round trip and throughput against the service and its baseline, measured in turns so that both
// see the same machine load.

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench_tools/bench_requests.h"
#include "tests/bench_tools/latency_stats.h"
#include "tests/bench_tools/win/commands.h"
#include "tests/bench_tools/win/service_session.h"

namespace bench_tools::win {

namespace {

// A target that fails this many exchanges in a row is taken as gone.
constexpr std::size_t kGiveUpAfter = 20;

// One pipe under measurement. Its label tags every printed line for that pipe.
struct Target {
  std::string label;  // "service", "baseline" or "identity_baseline"
  std::wstring pipe;
  // When false, any whole reply counts as success and its body is not parsed.
  bool expects_protocol_reply = true;  // the baseline's replies are not protocol replies
};

std::vector<Target> targets_of(const Options& options) {
  // The service is always first, so index 0 is the service and index 1 is whichever baseline
  // follows. The printed ratios divide index 0 by index 1.
  std::vector<Target> targets{{"service", options.text(L"pipe", kServicePipe), true}};
  if (options.has(L"baseline-pipe"))
    targets.push_back({"baseline", options.text(L"baseline-pipe"), false});
  // An echo that first identifies its client exactly as the service does.
  if (options.has(L"identity-baseline-pipe"))
    targets.push_back({"identity_baseline", options.text(L"identity-baseline-pipe"), false});
  return targets;
}

// Any kind other than "capabilities" sends a status request, while the callers still expect a
// reply type equal to the given kind.
std::string request_text(const std::wstring& kind) {
  if (kind == L"capabilities") return capabilities_request(1);
  return status_request(1);
}

std::string narrow_ascii(const std::wstring& text) {
  // Each wide character is cut to one byte, which keeps its meaning only for ASCII text.
  return std::string(text.begin(), text.end());
}

// One exchange that counts only when a whole reply came back, of the expected type for the
// service.
bool exchange_ok(const Target& target, const std::string& bytes, const std::string& expected_type,
                 std::size_t* reply_bytes = nullptr) {
  const auto result = pipe_exchange(target.pipe, bytes);
  if (result.status != ExchangeStatus::replied) return false;
  // The size is recorded before the type check, so it follows the last whole reply even when that
  // reply is then rejected.
  if (reply_bytes) *reply_bytes = result.reply.size();
  if (!target.expects_protocol_reply) return true;
  const auto reply = parse_reply(result.reply);
  return reply && reply->type == expected_type;
}

void print_summary(const char* what, const Target& target, const std::wstring& kind,
                   const LatencySummary& s, std::size_t failed, std::size_t reply_bytes) {
  std::printf(
      "%s target=%s request=%s count=%zu failed=%zu median_us=%.1f p99_us=%.1f "
      "mean_us=%.1f min_us=%.1f max_us=%.1f reply_bytes=%zu\n",
      what, target.label.c_str(), narrow_ascii(kind).c_str(), s.count, failed, s.median, s.p99,
      s.mean, s.min, s.max, reply_bytes);
}

}  // namespace

int command_reply_size(const Options& options) {
  const std::wstring kind = options.text(L"request", L"status");
  const auto result = pipe_exchange(options.text(L"pipe", kServicePipe), frame(request_text(kind)));
  if (result.status != ExchangeStatus::replied) {
    std::printf("reply_size error=%s\n", to_text(result.status));
    return 1;
  }
  std::printf("reply_size request=%s reply_bytes=%zu\n", narrow_ascii(kind).c_str(),
              result.reply.size());
  return 0;
}

int command_latency(const Options& options) {
  const std::wstring kind = options.text(L"request", L"status");
  // Batch is at least 1 so the loop below always advances. Count and warm-up may be 0.
  const std::size_t count = options.number(L"count", 2000);
  const std::size_t batch = std::max<std::size_t>(1, options.number(L"batch", 100));
  const std::size_t warmup = options.number(L"warmup", 50);
  const std::string bytes = frame(request_text(kind));
  const std::string expected_type = narrow_ascii(kind);
  const auto targets = targets_of(options);

  std::vector<std::vector<double>> samples(targets.size());
  std::vector<std::size_t> failed(targets.size()), reply_bytes(targets.size());
  // Warm-up exchanges run against each target with their results discarded, so the first exchanges
  // never enter the samples.
  for (std::size_t t = 0; t < targets.size(); ++t)
    for (std::size_t i = 0; i < warmup; ++i) exchange_ok(targets[t], bytes, expected_type);
  // The run counter spans all targets and is reset by any success. Twenty failures in a row end
  // the command with 1 before any summary prints.
  std::size_t in_a_row = 0;
  // Targets take turns batch by batch. With count 250 and batch 100, each target in order runs
  // 100, then 100, then 50 exchanges, so a change in machine load falls on all of them.
  for (std::size_t done = 0; done < count; done += batch) {
    const std::size_t n = std::min(batch, count - done);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      for (std::size_t i = 0; i < n; ++i) {
        const double start = now_us();
        const bool ok = exchange_ok(targets[t], bytes, expected_type, &reply_bytes[t]);
        // The time covers opening the pipe, writing and reading the reply, because each exchange
        // makes a new connection.
        const double elapsed = now_us() - start;
        if (ok) {
          samples[t].push_back(elapsed);
          in_a_row = 0;
        } else {
          ++failed[t];
          if (++in_a_row == kGiveUpAfter) {
            std::printf("latency error=%zu_failures_in_a_row target=%s\n", in_a_row,
                        targets[t].label.c_str());
            return 1;
          }
        }
      }
    }
  }
  std::vector<LatencySummary> summaries;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    summaries.push_back(summarize(samples[t]));
    print_summary("latency", targets[t], kind, summaries.back(), failed[t], reply_bytes[t]);
  }
  // Ratios need a second target with non-zero figures. A median ratio of 1.50 means the service's
  // median is 1.5 times the baseline's.
  if (summaries.size() >= 2 && summaries[1].median > 0 && summaries[1].p99 > 0) {
    std::printf("latency_ratio request=%s median=%.2f p99=%.2f\n", expected_type.c_str(),
                summaries[0].median / summaries[1].median, summaries[0].p99 / summaries[1].p99);
  }
  std::size_t all_failed = 0;
  for (auto f : failed) all_failed += f;
  // Returns 1 if any exchange failed, even though every summary was printed.
  return all_failed == 0 ? 0 : 1;
}

int command_throughput(const Options& options) {
  const std::wstring kind = options.text(L"request", L"status");
  // At least one client and one round. The seconds are split evenly over the rounds.
  const std::size_t clients = std::max<std::uint64_t>(1, options.number(L"clients", 15));
  const double seconds = options.real(L"seconds", 10);
  const std::size_t rounds = std::max<std::uint64_t>(1, options.number(L"rounds", 2));
  const std::string bytes = frame(request_text(kind));
  const std::string expected_type = narrow_ascii(kind);
  const auto targets = targets_of(options);

  struct Totals {
    std::size_t ok = 0;
    std::size_t failed = 0;
    double seconds = 0;
    std::vector<double> latencies;
  };
  std::vector<Totals> totals(targets.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      std::atomic<bool> stop{false};
      // Each client thread writes only its own Totals entry, and the entries are merged after
      // join, so no counter is shared between threads.
      std::vector<Totals> per_client(clients);
      std::vector<std::thread> threads;
      const double start = now_us();
      for (std::size_t c = 0; c < clients; ++c) {
        // Captures targets, stop and per_client by reference and the client index by value. All of
        // them outlive the threads because of the join below.
        threads.emplace_back([&, c] {
          std::size_t in_a_row = 0;
          // A client stops on the flag or after its own 20 failures in a row. The other clients
          // keep running.
          while (!stop.load(std::memory_order_relaxed) && in_a_row < kGiveUpAfter) {
            const double begin = now_us();
            if (exchange_ok(targets[t], bytes, expected_type)) {
              ++per_client[c].ok;
              per_client[c].latencies.push_back(now_us() - begin);
              in_a_row = 0;
            } else {
              ++per_client[c].failed;
              ++in_a_row;
            }
          }
        });
      }
      ::Sleep(static_cast<DWORD>(seconds * 1000 / rounds));
      // Each round gives each target seconds/rounds of wall time. With 10 s and 2 rounds the order
      // is service, baseline, service, baseline, at 5 s each.
      stop = true;
      for (auto& thread : threads) thread.join();
      // The time runs from before the threads start to after they join, so it includes the
      // exchanges still in flight at stop.
      totals[t].seconds += (now_us() - start) / 1e6;
      for (auto& c : per_client) {
        totals[t].ok += c.ok;
        totals[t].failed += c.failed;
        totals[t].latencies.insert(totals[t].latencies.end(), c.latencies.begin(),
                                   c.latencies.end());
      }
    }
  }
  std::vector<double> rates;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const auto s = summarize(totals[t].latencies);
    // Requests per second are successes over that measured time, not over the requested seconds.
    rates.push_back(static_cast<double>(totals[t].ok) / totals[t].seconds);
    std::printf(
        "throughput target=%s request=%s clients=%zu seconds=%.1f requests=%zu failed=%zu "
        "rps=%.1f median_us=%.1f p99_us=%.1f\n",
        targets[t].label.c_str(), expected_type.c_str(), clients, totals[t].seconds, totals[t].ok,
        totals[t].failed, rates.back(), s.median, s.p99);
  }
  if (rates.size() >= 2 && rates[1] > 0)
    std::printf("throughput_ratio request=%s rps=%.2f\n", expected_type.c_str(),
                rates[0] / rates[1]);
  // Returns 0 whatever the failure count. Failures appear only in the printed lines.
  return 0;
}

}  // namespace bench_tools::win
