/*
 * Implements the scripted process table: `add` places processes in a deque, `snapshot` copies the
 * listable ones into a numbered Snapshot that `first_process` and `next_process` walk, and
 * `open_process` hands out numbered handles that `wait`, `terminate` and `image_path` resolve
 * through `process_for` with an access check. Snapshots and process handles draw from one counter
 * starting at 0x700, and `close` erases from both maps, so `open_objects` counts what the code
 * under test has not closed. Core files and proofs each hold a Counted sharing `alive_`, adding to
 * that same count until destroyed. Most entry points append a short text line to `calls_` before
 * deciding their result.
 */
#include "tests/txn/fake/fake_processes.h"

#include <algorithm>
#include <chrono>

#include "common/utf16.h"
#include "managed_v3/identity/rejection.h"
#include "txn/sys/win32_error.h"

namespace txn::fake {

namespace {

// Idle filler entries get pids from here upward, and `open_process` refuses any pid at or above it
// with access denied, so fillers can be listed but never opened; the third idle entry gets 100002.
constexpr std::uint32_t kFillerPid = 100000;

// Wraps a Win32 code as a failure; `rejected` instead gives the identity-rejection failure that
// the core-file and proof paths return when an open or file query fails.
common::Failure<common::IoError> win(std::uint32_t code) {
  return common::fail(sys::win32_error(code));
}

common::Failure<common::IoError> rejected() {
  return common::fail(managed_v3::identity::identity_rejected());
}

// A set `exe_field` is returned as given; otherwise the name is cut to one unit short of the field
// width and padded with NULs, so the field ends in at least one NUL: with a width of 4, "abcdef"
// would become "abc" plus one NUL.
std::u16string exe_field_of(const FakeProcess& process) {
  if (process.exe_field) return *process.exe_field;
  std::u16string field = process.exe_name.substr(0, sys::kExeFileUnits - 1);
  field.resize(sys::kExeFileUnits, u'\0');
  return field;
}

// Counts itself among the objects the code under test holds.
class Counted {
 public:
  // Counts up on construction and down on destruction; copying is deleted so each object counts
  // once, and the shared counter stays valid even if an object outlives its FakeProcesses.
  explicit Counted(std::shared_ptr<std::size_t> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~Counted() { --*alive_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::shared_ptr<std::size_t> alive_;
};

// A held proof keeps the image file handle open and counts in `open_objects` until it is
// destroyed.
class Proof final : public sys::HeldProof {
 public:
  Proof(std::shared_ptr<std::size_t> alive, sys::FileHandle image)
      : counted_(std::move(alive)), image_(std::move(image)) {}

 private:
  Counted counted_;
  sys::FileHandle image_;
};

}  // namespace

// The core file that `open_core_file` returns. It keeps a reference to its owner, whose file
// system, `verify_error` and handle table decide each proof, so it must not outlive that
// FakeProcesses.
class FakeProcesses::CoreFile final : public sys::CoreFile {
 public:
  CoreFile(FakeProcesses& owner, sys::FileHandle file)
      : owner_(owner), counted_(owner.alive_), file_(std::move(file)) {}

  // Steps run in order: open the image without following a reparse point, compare volume serial
  // and file id, compare final paths, apply `verify_error`, then require query-limited access on
  // the process handle. A failed open or query rejects, while a differing id or final path gives
  // an empty proof, meaning the process runs some other image.
  common::IoResult<std::unique_ptr<sys::HeldProof>> prove_process(
      const sys::Path& image_path, const sys::ProcessHandle& process) override {
    owner_.calls_.push_back("prove " + common::utf16_to_utf8_lossy(image_path));
    auto image =
        owner_.files_.create_file(image_path, sys::kReadControl | sys::kFileReadAttributes,
                                  sys::kShareRead, sys::kOpenExisting, sys::kFlagOpenReparsePoint);
    if (!image) return rejected();
    auto core_id = owner_.files_.file_id_info(file_);
    auto image_id = owner_.files_.file_id_info(*image);
    if (!core_id || !image_id) return rejected();
    if (core_id->volume_serial != image_id->volume_serial || core_id->id != image_id->id) {
      return std::unique_ptr<sys::HeldProof>();
    }
    auto core_final = owner_.files_.final_path(file_);
    auto image_final = owner_.files_.final_path(*image);
    if (!core_final || !image_final) return rejected();
    if (*core_final != *image_final) return std::unique_ptr<sys::HeldProof>();
    // Checked only after both identity matches, so an injected verification error fires only for
    // an image that is the core file.
    if (owner_.verify_error) return common::fail(*owner_.verify_error);
    if (!owner_.process_for(process, sys::kProcessQueryLimitedInformation)) return rejected();
    return std::unique_ptr<sys::HeldProof>(
        std::make_unique<Proof>(owner_.alive_, std::move(*image)));
  }

 private:
  FakeProcesses& owner_;
  Counted counted_;
  sys::FileHandle file_;
};

FakeProcesses::FakeProcesses(FakeFileSystem& files, FakeClock& clock)
    : files_(files), clock_(clock) {}

FakeProcesses::~FakeProcesses() = default;

FakeProcess& FakeProcesses::add(std::uint32_t pid, std::u16string exe_name, sys::Path image) {
  FakeProcess& process = processes_.emplace_back();
  process.pid = pid;
  process.exe_name = std::move(exe_name);
  process.image = std::move(image);
  return process;
}

FakeProcess* FakeProcesses::find(std::uint32_t pid) {
  const auto found =
      std::ranges::find_if(processes_, [pid](const FakeProcess& p) { return p.pid == pid; });
  return found == processes_.end() ? nullptr : &*found;
}

bool FakeProcesses::called(const std::string& call) const {
  return std::ranges::find(calls_, call) != calls_.end();
}

common::IoResult<bool> FakeProcesses::token_elevated() {
  calls_.push_back("elevation");
  if (elevation_error) return win(*elevation_error);
  return elevated;
}

void FakeProcesses::enable_debug_privilege() {
  calls_.push_back("debug_privilege");
  ++debug_privilege_requests_;
}

common::IoResult<std::unique_ptr<sys::CoreFile>> FakeProcesses::open_core_file(
    const sys::Path& path) {
  calls_.push_back("core_file " + common::utf16_to_utf8_lossy(path));
  // The injected error is returned before the file system is touched, so it wins even for a path
  // that does not exist.
  if (core_file_error) return common::fail(*core_file_error);
  auto file = files_.create_file(path, sys::kReadControl | sys::kFileReadAttributes, sys::kShareAll,
                                 sys::kOpenExisting, sys::kNoFollow);
  if (!file) return rejected();
  auto attributes = files_.attributes(*file);
  // Unreadable attributes, a directory or a reparse point all reject, just like a failed open.
  if (!attributes ||
      (*attributes & (sys::kAttributeDirectory | sys::kAttributeReparsePoint)) != 0) {
    return rejected();
  }
  return std::unique_ptr<sys::CoreFile>(std::make_unique<CoreFile>(*this, std::move(*file)));
}

common::IoResult<sys::ProcessSnapshot> FakeProcesses::snapshot() {
  calls_.push_back("snapshot");
  if (snapshot_error) return win(*snapshot_error);
  Snapshot taken;
  for (FakeProcess& process : processes_) {
    // Gone processes are still listed, although opening them fails later; a process that ended any
    // other way is left out.
    if (process.running || process.gone || process.ended_after_snapshot) {
      taken.entries.push_back({process.pid, exe_field_of(process)});
    }
    // Listed by this one snapshot only.
    process.ended_after_snapshot = false;
  }
  // The filler count is copied now, so changing `filler` afterwards leaves snapshots already taken
  // unchanged.
  taken.filler = filler;
  // One counter serves snapshots and process handles, so each value names exactly one object and
  // `close` can erase it from both maps.
  const std::uintptr_t value = next_handle_++;
  snapshots_[value] = std::move(taken);
  return sys::ProcessSnapshot(this, value);
}

common::IoResult<std::optional<sys::ProcessEntry>> FakeProcesses::walk(
    const sys::ProcessSnapshot& snapshot, bool first) {
  // An unknown or already closed snapshot fails with invalid handle.
  const auto found = snapshots_.find(snapshot.value());
  if (found == snapshots_.end()) return win(sys::kErrorInvalidHandle);
  Snapshot& state = found->second;
  // The clock moves on every walk call, including one that then fails through `walk_error`.
  clock_.advance(walk_call_time);
  if (first) state.next = 0;
  const std::size_t at = state.next++;
  // `at` counts calls since the last first_process, with 0 being that first call; the cursor has
  // already moved on, so the next call goes past the failing position.
  if (walk_error && walk_error->at == at) return win(walk_error->code);
  if (at < state.entries.size()) return std::optional<sys::ProcessEntry>(state.entries[at]);
  // Past the table come the idle fillers, then the end: with 2 entries and filler 3, calls 2, 3
  // and 4 give pids 100000 to 100002, and call 5 gives an empty entry.
  const std::size_t idle = at - state.entries.size();
  if (idle >= state.filler) return std::optional<sys::ProcessEntry>();
  FakeProcess filler_process;
  filler_process.exe_name = u"idle.exe";
  return std::optional<sys::ProcessEntry>(sys::ProcessEntry{
      kFillerPid + static_cast<std::uint32_t>(idle), exe_field_of(filler_process)});
}

common::IoResult<std::optional<sys::ProcessEntry>> FakeProcesses::first_process(
    const sys::ProcessSnapshot& snapshot) {
  return walk(snapshot, true);
}

common::IoResult<std::optional<sys::ProcessEntry>> FakeProcesses::next_process(
    const sys::ProcessSnapshot& snapshot) {
  return walk(snapshot, false);
}

common::IoResult<sys::ProcessHandle> FakeProcesses::open_process(std::uint32_t process_id,
                                                                 std::uint32_t access) {
  calls_.push_back("open " + std::to_string(process_id));
  // Checked before the table, so a filler pid is refused even if a process with that pid was
  // added.
  if (process_id >= kFillerPid) return win(sys::kErrorAccessDenied);
  FakeProcess* process = find(process_id);
  // A pid missing from the table or marked gone fails with invalid parameter, as a process that
  // has already ended does; `open_error` applies only to a process that exists.
  if (process == nullptr || process->gone) return win(sys::kErrorInvalidParameter);
  if (process->open_error) return win(*process->open_error);
  const std::uintptr_t value = next_handle_++;
  // The requested access is only recorded here; `process_for` checks it on each later use of the
  // handle.
  handles_[value] = Handle{process_id, access};
  return sys::ProcessHandle(this, value);
}

common::IoResult<FakeProcess*> FakeProcesses::process_for(const sys::ProcessHandle& handle,
                                                          std::uint32_t access) {
  const auto found = handles_.find(handle.value());
  if (found == handles_.end()) return win(sys::kErrorInvalidHandle);
  // Every requested bit must be in the access the handle was opened with.
  if ((found->second.access & access) != access) return win(sys::kErrorAccessDenied);
  FakeProcess* process = find(found->second.pid);
  if (process == nullptr) return win(sys::kErrorInvalidHandle);
  return process;
}

sys::WaitResult FakeProcesses::wait(const sys::ProcessHandle& handle, std::uint32_t milliseconds) {
  auto process = process_for(handle, sys::kSynchronize);
  // When the handle fails, the log records pid 0.
  calls_.push_back("wait " + std::to_string(process ? (*process)->pid : 0) + " " +
                   std::to_string(milliseconds));
  if (!process) return sys::WaitResult::failed(*sys::win32_code(process.error()));
  FakeProcess& target = **process;
  // An ended process signals at once and leaves the clock unchanged.
  if (!target.running) return sys::WaitResult::signalled();
  // A terminated process with a remaining end time ends within this wait if that time fits, and
  // the clock moves by the remaining time only. With 1500 remaining, waits of 1000 first time out
  // leaving 500, then signal after 500.
  if (target.terminated && target.ends_after_wait_ms &&
      *target.ends_after_wait_ms <= milliseconds) {
    clock_.advance(std::chrono::milliseconds(*target.ends_after_wait_ms));
    target.running = false;
    return sys::WaitResult::signalled();
  }
  if (target.terminated && target.ends_after_wait_ms) *target.ends_after_wait_ms -= milliseconds;
  clock_.advance(std::chrono::milliseconds(milliseconds));
  return sys::WaitResult::timed_out();
}

common::IoResult<void> FakeProcesses::terminate(const sys::ProcessHandle& handle,
                                                std::uint32_t exit_code) {
  auto process = process_for(handle, sys::kProcessTerminate);
  calls_.push_back("terminate " + std::to_string(process ? (*process)->pid : 0));
  if (!process) return common::fail(std::move(process).error());
  FakeProcess& target = **process;
  // Checked before the process state, so the error is returned even for a process that has already
  // ended.
  if (target.terminate_error) return win(*target.terminate_error);
  // These cases succeed without change, so a second terminate leaves the first exit code in place.
  if (!target.running || target.ignores_terminate || target.terminated) return {};
  target.exit_code = exit_code;
  // With a delayed end the process is only marked terminated and keeps running until waits use up
  // the delay; otherwise it ends at once.
  if (target.ends_after_wait_ms) {
    target.terminated = true;
    return {};
  }
  target.running = false;
  return {};
}

common::IoResult<sys::Path> FakeProcesses::image_path(const sys::ProcessHandle& handle) {
  auto process = process_for(handle, sys::kProcessQueryLimitedInformation);
  calls_.push_back("image " + std::to_string(process ? (*process)->pid : 0));
  if (!process) return common::fail(std::move(process).error());
  // The image error applies only after the handle passes its access check.
  if ((*process)->image_error) return win(*(*process)->image_error);
  return (*process)->image;
}

bool FakeProcesses::endpoints_absent() {
  calls_.push_back("endpoints");
  // Endpoints count as absent exactly when no old pipe is scripted.
  return !old_pipe_present;
}

// Handle values are unique across both maps, so erasing from both removes whichever one it was; an
// unknown value changes nothing.
void FakeProcesses::close(std::uintptr_t value) {
  handles_.erase(value);
  snapshots_.erase(value);
}

}  // namespace txn::fake
