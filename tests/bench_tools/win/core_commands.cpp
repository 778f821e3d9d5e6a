// Apply to ready against the stand-in core's own start, the idle cost with a ready core, and the
// core killed while ready. These run as the install's client (zelvor-client.exe in the root):
// the lease belongs to this process, so everything that needs the lease runs in it.

#include <cstdio>
#include <string>
#include <vector>

#include "tests/bench_tools/bench_requests.h"
#include "tests/bench_tools/latency_stats.h"
#include "tests/bench_tools/win/commands.h"
#include "tests/bench_tools/win/install_root.h"
#include "tests/bench_tools/win/service_session.h"

namespace bench_tools::win {

namespace {

// Upper bound in milliseconds (20 s) for each wait for the service to stop or to reach a lifecycle
// state.
constexpr DWORD kSettleTimeoutMs = 20000;

struct Setup {
  std::wstring root;
  std::wstring core_log;
  managed_v3::ManagedRuntimeSpec spec;
  std::uint32_t ttl_ms = 300000;
};

// Defaults: the root is this executable's folder, the log is "zelvor-mihomo.starts" in that root,
// 2 nodes with smart split on, and a ttl of 300000 ms.
Setup setup_of(const Options& options) {
  Setup s;
  s.root = options.text(L"root", own_folder());
  s.core_log = options.text(L"core-log", s.root + L"\\zelvor-mihomo.starts");
  s.spec = bench_spec(options.number(L"nodes", 2), options.number(L"smart-split", 1) != 0);
  s.ttl_ms = static_cast<std::uint32_t>(options.number(L"ttl", 300000));
  return s;
}

// Converts two 100-ns stamps to milliseconds; for example, 20000 units apart gives 2.0 ms. Working
// in double lets an earlier "to" give a negative value instead of wrapping.
double ms_between(std::uint64_t from_100ns, std::uint64_t to_100ns) {
  return (static_cast<double>(to_100ns) - static_cast<double>(from_100ns)) / 1e4;
}

// sent and replied are wall-clock 100-ns stamps comparable with the core log's stamps, while
// apply_ms is timed with now_us.
struct ApplyRun {
  bool ready = false;
  std::string outcome;  // the reply's outcome, or what went wrong
  double apply_ms = 0;
  CoreStart core;  // the core that this apply started, when its start was logged
  std::uint64_t sent = 0;
  std::uint64_t replied = 0;
};

// Sends one apply carrying the token of a fresh status. The core start credited to this apply is
// the last log line, and only when the log grew during the call; otherwise run.core keeps pid 0.
ApplyRun apply_once(ServiceSession& session, const Setup& setup) {
  ApplyRun run;
  const auto status = session.status();
  if (!status) {
    run.outcome = "no_status";
    return run;
  }
  const std::string text =
      apply_request(session.next_id(), status->token, setup.spec, setup.ttl_ms);
  // Counted before sending, so a start logged by this apply lies past this count.
  const std::size_t logged_before = read_core_starts(setup.core_log).size();
  run.sent = wall_time_100ns();
  const double start = now_us();
  const auto reply = session.call(text);
  run.apply_ms = (now_us() - start) / 1000;
  run.replied = wall_time_100ns();
  if (!reply) {
    run.outcome = "no_reply";
    return run;
  }
  if (reply->type != "apply") {
    // An "error" reply records its error text; any other reply type records the type itself.
    run.outcome = reply->type == "error" ? reply->error : reply->type;
    return run;
  }
  run.outcome = reply->data.value("outcome", std::string("?"));
  run.ready = run.outcome == "ready";
  const auto starts = read_core_starts(setup.core_log);
  if (starts.size() > logged_before) run.core = starts.back();
  return run;
}

// Generation folders that were not there before: a process that ended abruptly earlier may have
// left some, and the service never sweeps the store.
std::size_t new_generation_folders(const Setup& setup, const std::set<std::wstring>& before) {
  std::size_t count = 0;
  for (const auto& name : generation_folders(setup.root)) count += before.contains(name) ? 0 : 1;
  return count;
}

// True only while the process can be opened and its handle is not yet signalled; a pid that cannot
// be opened counts as ended.
bool core_alive(DWORD pid) {
  common::win::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace

// Times apply-to-ready repeatedly, either from a stopped service or, with --replace, over a ready
// core. Each time is split into the core's own start (created to listening), the part before
// launch and the part after listen. Exit 0 needs every run ready with a logged core, a passing
// idle check and a successful final stop.
int command_apply(const Options& options) {
  const Setup setup = setup_of(options);
  const std::size_t repeat = options.number(L"repeat", 10);
  const bool replace = options.number(L"replace", 0) != 0;
  const double idle_seconds = options.real(L"idle-seconds", 0);
  ServiceSession session(options.text(L"pipe", kServicePipe));
  if (!session.stop_and_wait(kSettleTimeoutMs)) {
    std::printf("apply error=cannot_stop_first\n");
    return 1;
  }
  // This first apply is not counted; it only provides a ready core for every measured apply to
  // replace.
  if (replace && !apply_once(session, setup).ready) {
    std::printf("apply error=first_apply_not_ready\n");
    return 1;
  }

  std::vector<double> apply_ms, core_ms, overhead_ms, before_ms, after_ms;
  int failures = 0;
  for (std::size_t i = 0; i < repeat; ++i) {
    const ApplyRun run = apply_once(session, setup);
    // A ready run without a logged core start still counts as failed, because its time cannot be
    // split.
    if (!run.ready || run.core.pid == 0) {
      ++failures;
      std::printf("apply nodes=%zu run=%zu outcome=%s apply_ms=%.1f core_logged=%d\n",
                  setup.spec.nodes.size(), i, run.outcome.c_str(), run.apply_ms, run.core.pid != 0);
    } else {
      const double core = ms_between(run.core.created, run.core.listening);
      apply_ms.push_back(run.apply_ms);
      core_ms.push_back(core);
      // For example, apply_ms 350 with a 300 ms core start leaves 50 ms spent outside the core's
      // start.
      overhead_ms.push_back(run.apply_ms - core);
      before_ms.push_back(ms_between(run.sent, run.core.created));
      after_ms.push_back(ms_between(run.core.listening, run.replied));
      std::printf(
          "apply nodes=%zu run=%zu mode=%s outcome=ready apply_ms=%.1f core_start_ms=%.1f "
          "overhead_ms=%.1f before_launch_ms=%.1f after_listen_ms=%.1f\n",
          setup.spec.nodes.size(), i, replace ? "replace" : "from_stopped", run.apply_ms, core,
          overhead_ms.back(), before_ms.back(), after_ms.back());
    }
    // When an idle period follows, the last run's core stays up so the idle cost is measured with
    // a ready core.
    const bool keep_last = i + 1 == repeat && idle_seconds > 0;
    if (!replace && !keep_last && !session.stop_and_wait(kSettleTimeoutMs)) {
      std::printf("apply error=cannot_stop run=%zu\n", i);
      return 1;
    }
    // Flushed after each run, so lines already printed survive a later early return.
    std::fflush(stdout);
  }
  const auto a = summarize(apply_ms), c = summarize(core_ms), o = summarize(overhead_ms),
             b = summarize(before_ms), f = summarize(after_ms);
  std::printf(
      "apply_summary nodes=%zu mode=%s runs=%zu failed=%d apply_ms_median=%.1f "
      "apply_ms_p99=%.1f core_start_ms_median=%.1f overhead_ms_median=%.1f "
      "overhead_ms_max=%.1f before_launch_ms_median=%.1f after_listen_ms_median=%.1f\n",
      setup.spec.nodes.size(), replace ? "replace" : "from_stopped", a.count, failures, a.median,
      a.p99, c.median, o.median, o.max, b.median, f.median);

  bool idle_ok = true;
  if (idle_seconds > 0) {
    const auto status = session.status();
    // The lifecycle must be "ready" both before and after the period, so a core that ends during
    // the idle period fails the check.
    if (!status || lifecycle_of(status->data) != "ready") {
      std::printf("idle error=core_not_ready\n");
      idle_ok = false;
    } else {
      idle_ok = measure_idle(session.server_pid(), idle_seconds, host_pids_of(options));
      const auto after = session.status();
      if (!after || lifecycle_of(after->data) != "ready") {
        std::printf("idle error=core_not_ready_after\n");
        idle_ok = false;
      }
    }
  }
  if (!session.stop_and_wait(kSettleTimeoutMs)) {
    std::printf("apply error=cannot_stop_last\n");
    return 1;
  }
  return failures == 0 && idle_ok ? 0 : 1;
}

// Kills the ready core --count times. After each kill it expects a relaunch to a higher generation
// while at most three kills have come in a row, and "failed" after that; each failure is followed
// by a fresh apply, which restarts the count. It also checks that no core processes or new
// generation folders are left over.
int command_core_kills(const Options& options) {
  const Setup setup = setup_of(options);
  const std::size_t kills = options.number(L"count", 50);
  ServiceSession session(options.text(L"pipe", kServicePipe));
  if (!session.stop_and_wait(kSettleTimeoutMs)) {
    std::printf("core_kills error=cannot_stop_first\n");
    return 1;
  }
  // Folders present before the first apply are excluded from every later count.
  const auto folders_before = generation_folders(setup.root);
  if (!apply_once(session, setup).ready) {
    std::printf("core_kills error=first_apply_not_ready\n");
    return 1;
  }
  int in_a_row = 0, relaunched = 0, failed = 0, unexpected = 0, leftovers = 0;
  std::vector<double> relaunch_ms;
  for (std::size_t k = 1; k <= kills; ++k) {
    const auto ready = session.wait_status(
        kSettleTimeoutMs, 20, [](const std::string& l, const Reply&) { return l == "ready"; });
    const auto starts = read_core_starts(setup.core_log);
    // The victim is the last logged start, and that process must still be running.
    if (!ready || starts.empty() || !core_alive(starts.back().pid)) {
      std::printf("core_kills error=no_ready_core kill=%zu\n", k);
      return 1;
    }
    const std::uint64_t generation = ready->token.generation;
    const DWORD pid = starts.back().pid;
    {
      // Waits up to 5 s for the process to end before timing starts; the result of that wait is
      // not checked.
      common::win::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
      if (!process || !::TerminateProcess(process.get(), 9)) {
        std::printf("core_kills error=cannot_kill pid=%lu\n", pid);
        return 1;
      }
      ::WaitForSingleObject(process.get(), 5000);
    }
    ++in_a_row;
    const double start = now_us();
    // Requiring a higher generation keeps the ready state from before the kill from being taken as
    // the relaunch.
    const auto after =
        session.wait_status(kSettleTimeoutMs, 10, [&](const std::string& l, const Reply& r) {
          return l == "failed" || (l == "ready" && r.token.generation > generation);
        });
    const double elapsed = (now_us() - start) / 1000;
    const std::string lifecycle = after ? lifecycle_of(after->data) : "timeout";
    // For example, kills 1 to 3 in a row expect "ready" and the 4th expects "failed".
    const std::string expected = in_a_row <= 3 ? "ready" : "failed";
    if (lifecycle != expected) ++unexpected;
    std::string note;
    if (lifecycle == "ready") {
      ++relaunched;
      relaunch_ms.push_back(elapsed);
      // After a relaunch exactly one new generation folder should exist.
      if (new_generation_folders(setup, folders_before) != 1) {
        ++leftovers;
        note = " extra_generation_folders";
      }
    } else if (lifecycle == "failed") {
      ++failed;
      const auto cores = processes_named(L"zelvor-mihomo.exe");
      const auto folders = new_generation_folders(setup, folders_before);
      // After a failure, no core process and no new generation folder may remain.
      if (!cores.empty() || folders != 0) {
        ++leftovers;
        note = " leftover_cores=" + std::to_string(cores.size()) +
               " leftover_folders=" + std::to_string(folders);
      }
    }
    std::printf("kill n=%zu pid=%lu in_a_row=%d outcome=%s expected=%s ms=%.1f%s\n", k, pid,
                in_a_row, lifecycle.c_str(), expected.c_str(), elapsed, note.c_str());
    std::fflush(stdout);
    if (lifecycle == "failed") {
      in_a_row = 0;
      // No reapply after the last kill, since nothing follows it.
      if (k < kills && !apply_once(session, setup).ready) {
        std::printf("core_kills error=reapply_not_ready kill=%zu\n", k);
        return 1;
      }
    } else if (lifecycle != "ready") {
      // A timeout or any other lifecycle ends the command at once, without the summary.
      return 1;
    }
  }
  const bool stopped = session.stop_and_wait(kSettleTimeoutMs);
  const auto cores = processes_named(L"zelvor-mihomo.exe");
  const auto folders = new_generation_folders(setup, folders_before);
  const auto r = summarize(relaunch_ms);
  std::printf(
      "core_kills kills=%zu relaunched=%d failed=%d unexpected=%d leftovers=%d "
      "relaunch_ms_median=%.1f relaunch_ms_max=%.1f stopped=%d cores_left=%zu "
      "generation_folders_left=%zu\n",
      kills, relaunched, failed, unexpected, leftovers, r.median, r.max, stopped, cores.size(),
      folders);
  // Passes only with no unexpected outcome, no leftovers during the run, a successful stop, and no
  // cores or new folders left at the end.
  return unexpected == 0 && leftovers == 0 && stopped && cores.empty() && folders == 0 ? 0 : 1;
}

}  // namespace bench_tools::win
