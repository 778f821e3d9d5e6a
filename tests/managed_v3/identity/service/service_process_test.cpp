/*
 * Tests prove_service_process, check_service_process_unchanged and check_service_process_gone
 * against FakeSystem. FakeSystem replays scripted status reads and keeps a process table with end
 * times on its own millisecond clock. It records each call and each wait, and counts open handles
 * through a shared counter. Each case builds a fresh FakeSystem, then compares the outcome text,
 * the call sequence or waits, and a final open count of zero.
 */
#include "managed_v3/identity/service_process.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace managed_v3::identity {
namespace {

// These use the same numbering as the Windows service states, and only these four occur in the
// cases.
constexpr std::uint32_t kStopped = 1;
constexpr std::uint32_t kStartPending = 2;
constexpr std::uint32_t kStopPending = 3;
constexpr std::uint32_t kRunning = 4;

// A status read: its facts, or the error of a failed read.
using Read = common::IoResult<ServiceStatusFacts>;

Read status(std::uint32_t state, std::uint32_t process_id) {
  return ServiceStatusFacts{state, process_id};
}

// The fixed os_error lets the proof test check that a system error is passed through unchanged.
Read unreadable() {
  return common::fail(common::io_error(common::IoErrorKind::other, "status unreadable", 1060));
}

// The service manager and the process table as the decisions see them, on a clock of its own.
struct FakeSystem {
  // Counts itself open until dropped, so that a test sees every handle closed.
  class Counted {
   public:
    Counted() = default;
    // Each live Counted adds one to the shared counter, so the counter equals the number of
    // process and evidence objects still held.
    Counted(std::uint32_t id, std::shared_ptr<int> open) : id_(id), open_(std::move(open)) {
      ++*open_;
    }
    // Moving takes the counter pointer and leaves the source empty, so only one of the two objects
    // ever decrements it.
    Counted(Counted&& other) noexcept : id_(other.id_), open_(std::move(other.open_)) {}
    Counted& operator=(Counted&& other) noexcept {
      // The target drops its own count before taking the other's, so assigning over a held object
      // does not leak a count.
      release();
      id_ = other.id_;
      open_ = std::move(other.open_);
      return *this;
    }
    ~Counted() { release(); }
    std::uint32_t id() const { return id_; }

   private:
    // Resetting the pointer makes a second release do nothing, so a moved-from object or a
    // repeated release does not decrement twice.
    void release() {
      if (open_) --*open_;
      open_.reset();
    }
    std::uint32_t id_ = 0;
    std::shared_ptr<int> open_;
  };
  using Process = Counted;
  using Evidence = Counted;

  struct Entry {
    // The clock's time at which the process ends; none while it runs on.
    std::optional<std::uint64_t> ends_at;
    bool proven = true;  // LocalSystem and started from the binary
  };

  // Each read takes the next answer; the last one repeats.
  std::deque<Read> reads;
  // Tests also touch processes[8] so that it exists with default values, meaning alive and proven.
  // A status naming 8 then reaches the identity comparison rather than the "not live" failure.
  std::map<std::uint32_t, Entry> processes;
  std::uint64_t now_ms = 0;
  // Runs after a successful proof and before the second status read. end_seven uses it to end
  // process 7 between the two reads.
  std::function<void(FakeSystem&)> after_prove;
  std::vector<std::string> calls;
  std::vector<std::uint32_t> waits;
  // Shared with every Counted made from this system. Zero means every handle opened has been
  // closed.
  std::shared_ptr<int> open = std::make_shared<int>(0);

  bool alive(std::uint32_t id) const {
    const auto it = processes.find(id);
    // An end time equal to now counts as ended. So end_seven, which sets ends_at to now_ms, makes
    // 7 dead at once, and ends_at 0 at clock 0 means already ended.
    return it != processes.end() && (!it->second.ends_at || *it->second.ends_at > now_ms);
  }

  Read query_status() {
    calls.push_back("status");
    // The last scripted read is never popped, so a case that lists one read answers it to every
    // query.
    Read read = reads.front();
    if (reads.size() > 1) reads.pop_front();
    return read;
  }
  common::IoResult<Process> open_live_process(std::uint32_t id) {
    calls.push_back("open " + std::to_string(id));
    // A missing or already ended id fails with permission_denied and the text "not live", which
    // some cases expect verbatim.
    if (!alive(id)) {
      return common::fail(common::io_error(common::IoErrorKind::permission_denied, "not live"));
    }
    return Process(id, open);
  }
  common::IoResult<Evidence> prove_process(const Process& process) {
    calls.push_back("prove " + std::to_string(process.id()));
    // at() needs the id to exist. Only ids that passed open_live_process, and so are in the table,
    // reach it.
    if (!processes.at(process.id()).proven) {
      return common::fail(common::io_error(common::IoErrorKind::permission_denied, "not proven"));
    }
    // The evidence is counted before after_prove runs, so the hook sees the process and its
    // evidence both held.
    Evidence evidence(process.id(), open);
    if (after_prove) after_prove(*this);
    return evidence;
  }
  bool is_running(const Process& process) {
    calls.push_back("is_running");
    return alive(process.id());
  }
  bool ends_within(const Process& process, std::uint32_t milliseconds) {
    waits.push_back(milliseconds);
    const auto& ends_at = processes.at(process.id()).ends_at;
    // If the process ends within the wait, the clock moves to its end time (never backwards) and
    // the call returns true. Otherwise the whole wait elapses. From now 0 with a 2000 ms wait, an
    // end at 2000 returns true and one at 2001 returns false with the clock at 2000.
    if (ends_at && *ends_at <= now_ms + milliseconds) {
      now_ms = std::max(now_ms, *ends_at);
      return true;
    }
    now_ms += milliseconds;
    return false;
  }
};

std::string error_text(const common::IoError& error) {
  // All identity rejections collapse to "rejected", while other errors keep their own text, such
  // as "not live" or "status unreadable".
  if (is_identity_rejected(error)) return "rejected";
  return error.text;
}

std::string proof_outcome(const common::IoResult<ProvenServiceProcess<FakeSystem>>& proven) {
  if (!proven) return error_text(proven.error());
  if (!proven->running) return "not running";
  return "running " + std::to_string(proven->process_id);
}

std::string check_outcome(const common::IoResult<void>& result) {
  return result ? "ok" : error_text(result.error());
}

// The proven process as a proof that saw pid 7 (or none) leaves it, over the given system.
ProvenServiceProcess<FakeSystem> seen(FakeSystem& system, bool running) {
  ProvenServiceProcess<FakeSystem> proven;
  if (running) {
    proven.running = true;
    proven.process = FakeSystem::Process(7, system.open);
    proven.process_id = 7;
    proven.evidence = FakeSystem::Evidence(7, system.open);
  }
  return proven;
}

TEST(ServiceProcess, TheProofTakesOnlyAProcessThatBothReadsShow) {
  // Ends process 7 at the current clock time, which alive treats as already ended.
  const auto end_seven = [](FakeSystem& s) { s.processes[7].ends_at = s.now_ms; };
  const struct {
    const char* name;
    std::vector<Read> reads;
    bool proven = true;
    std::function<void(FakeSystem&)> after_prove;
    std::string outcome;
    std::vector<std::string> calls;
  } cases[] = {
      {"stopped without a process", {status(kStopped, 0)}, true, {}, "not running", {"status"}},
      {"stopped with a process id", {status(kStopped, 7)}, true, {}, "rejected", {"status"}},
      {"running without a process id", {status(kRunning, 0)}, true, {}, "rejected", {"status"}},
      {"start pending without a process id",
       {status(kStartPending, 0)},
       true,
       {},
       "rejected",
       {"status"}},
      {"stop pending without a process id",
       {status(kStopPending, 0)},
       true,
       {},
       "rejected",
       {"status"}},
      {"running, the same live process on both reads",
       {status(kRunning, 7), status(kRunning, 7)},
       true,
       {},
       "running 7",
       {"status", "open 7", "prove 7", "status", "is_running"}},
      {"stop pending with its process",
       {status(kStopPending, 7), status(kStopPending, 7)},
       true,
       {},
       "running 7",
       {"status", "open 7", "prove 7", "status", "is_running"}},
      {"the process id changed between the reads",
       {status(kRunning, 7), status(kRunning, 8)},
       true,
       {},
       "rejected",
       {"status", "open 7", "prove 7", "status"}},
      {"stopped between the reads",
       {status(kRunning, 7), status(kStopped, 0)},
       true,
       {},
       "rejected",
       {"status", "open 7", "prove 7", "status"}},
      {"the process ended between the reads",
       {status(kRunning, 7), status(kRunning, 7)},
       true,
       end_seven,
       "rejected",
       {"status", "open 7", "prove 7", "status", "is_running"}},
      {"a process that is not the service's",
       {status(kRunning, 7)},
       false,
       {},
       "not proven",
       {"status", "open 7", "prove 7"}},
      {"a process id that names no live process",
       {status(kRunning, 9)},
       true,
       {},
       "not live",
       {"status", "open 9"}},
      {"the first read fails", {unreadable()}, true, {}, "status unreadable", {"status"}},
      {"the second read fails",
       {status(kRunning, 7), unreadable()},
       true,
       {},
       "status unreadable",
       {"status", "open 7", "prove 7", "status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.reads.assign(c.reads.begin(), c.reads.end());
    // The cases script only process 7. Clearing proven makes prove_process refuse it with "not
    // proven".
    system.processes[7].proven = c.proven;
    system.processes[8];
    system.after_prove = c.after_prove;
    {
      auto proven = prove_service_process(system);
      EXPECT_EQ(proof_outcome(proven), c.outcome);
      if (!proven) {
        if (c.outcome == "status unreadable") {
          EXPECT_EQ(proven.error().os_error, 1060u) << "a system error is passed on as it is";
        }
        EXPECT_EQ(*system.open, 0) << "a refusal closes what it opened";
      } else {
        // A running proof holds exactly two handles: the process and its evidence.
        EXPECT_EQ(*system.open, proven->running ? 2 : 0) << "the process and its proof are held";
      }
    }
    // The call log pins the order: open and prove follow the first read, the second read follows
    // the proof, and is_running is called only once both reads agree.
    EXPECT_EQ(system.calls, c.calls);
    EXPECT_EQ(*system.open, 0);
  }
}

TEST(ServiceProcess, UnchangedMeansTheSameLiveProcessOrNoneAfterItEnded) {
  const struct {
    const char* name;
    bool proof_running;
    Read read;
    bool process_ended;
    std::string outcome;
  } cases[] = {
      {"none seen, still stopped without a process", false, status(kStopped, 0), false, "ok"},
      {"none seen, now running", false, status(kRunning, 9), false, "rejected"},
      {"none seen, start pending without a process", false, status(kStartPending, 0), false,
       "rejected"},
      {"none seen, stopped with a process id", false, status(kStopped, 9), false, "rejected"},
      {"seen, same id and alive", true, status(kRunning, 7), false, "ok"},
      {"seen, stopping with the same id and alive", true, status(kStopPending, 7), false, "ok"},
      {"seen, another process id", true, status(kRunning, 8), false, "rejected"},
      {"seen, same id but the process ended", true, status(kRunning, 7), true, "rejected"},
      {"seen, stopped after the process ended", true, status(kStopped, 0), true, "ok"},
      {"seen, stopped while the process still runs", true, status(kStopped, 0), false, "rejected"},
      {"seen, stopped with a process id left", true, status(kStopped, 7), true, "rejected"},
      {"seen, running without a process id", true, status(kRunning, 0), false, "rejected"},
      {"the read fails", true, unreadable(), false, "status unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.reads = {c.read};
    // ends_at 0 at clock 0 makes process 7 already ended, while nullopt keeps it running.
    system.processes[7].ends_at = c.process_ended ? std::optional<std::uint64_t>(0) : std::nullopt;
    system.processes[8];
    const auto proven = seen(system, c.proof_running);
    EXPECT_EQ(check_outcome(check_service_process_unchanged(system, proven)), c.outcome);
    // The unchanged check reads the status once and never waits, whatever the case.
    EXPECT_TRUE(system.waits.empty()) << "the re-check never waits";
  }
}

// Only a proof that saw a process, met by a read showing stopped with process id 0, leads to a
// single 2000 ms wait for that process to end. Every other state is refused (or passed when none
// was seen and the service is stopped with no process) without waiting.
TEST(ServiceProcess, GoneMeansStoppedWithoutAProcessAndTheSeenOneEndedWithinTwoSeconds) {
  const struct {
    const char* name;
    bool proof_running;
    Read read;
    std::optional<std::uint64_t> ends_at;
    std::string outcome;
    std::vector<std::uint32_t> waits;
  } cases[] = {
      {"none seen, stopped without a process", false, status(kStopped, 0), {}, "ok", {}},
      {"none seen, running", false, status(kRunning, 9), {}, "rejected", {}},
      {"none seen, stopped with a process id", false, status(kStopped, 9), {}, "rejected", {}},
      {"seen, already ended", true, status(kStopped, 0), 0, "ok", {2000}},
      {"seen, ends just within the wait", true, status(kStopped, 0), 2000, "ok", {2000}},
      {"seen, ends just after the wait", true, status(kStopped, 0), 2001, "rejected", {2000}},
      {"seen, never ends", true, status(kStopped, 0), {}, "rejected", {2000}},
      {"seen, stopped with its process id left", true, status(kStopped, 7), 0, "rejected", {}},
      {"seen, still stopping", true, status(kStopPending, 7), {}, "rejected", {}},
      {"seen, stop pending without a process id", true, status(kStopPending, 0), 0, "rejected", {}},
      {"the read fails", true, unreadable(), 0, "status unreadable", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.reads = {c.read};
    // A nullopt end time means the process never ends during the wait.
    system.processes[7].ends_at = c.ends_at;
    const auto proven = seen(system, c.proof_running);
    EXPECT_EQ(check_outcome(check_service_process_gone(system, proven)), c.outcome);
    EXPECT_EQ(system.waits, c.waits);
  }
}

}  // namespace
}  // namespace managed_v3::identity
