#pragma once
// The machine's processes as the installer's portable code reaches them when it ends the
// install's core: one method per system call (a process snapshot walked entry by entry,
// OpenProcess with an access mask, the image path, TerminateProcess, a timed wait, the token's
// elevation, the debug privilege), with the access numbers passed through, so that every
// decision of txn::engine::retire_core_processes runs natively over the fake (tests/txn/fake).
//
// The proofs that a file is the install's core executable and that a process runs exactly that
// file, and the probe of the old pipes, are chains of Win32 identity checks with no decision of
// their own: they are offered as a whole. The Win32 implementation is win/win_processes.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "txn/sys/file_system.h"
#include "txn/sys/owned_handle.h"
#include "txn/sys/wait_result.h"

namespace txn::sys {

// OpenProcess access; SYNCHRONIZE is kSynchronize.
inline constexpr std::uint32_t kProcessTerminate = 0x0001;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;

// PROCESSENTRY32W's szExeFile, in UTF-16 units.
inline constexpr std::size_t kExeFileUnits = 260;

class Processes;

// An open process, owned: dropping it closes the handle.
class ProcessHandle : public OwnedHandle<Processes> {
 public:
  using OwnedHandle::OwnedHandle;
};

// A process snapshot (CreateToolhelp32Snapshot), owned.
class ProcessSnapshot : public OwnedHandle<Processes> {
 public:
  using OwnedHandle::OwnedHandle;
};

// One PROCESSENTRY32W: the process id and the whole szExeFile field as the system filled it
// (kExeFileUnits units; the name ends at the first NUL, when there is one).
struct ProcessEntry {
  std::uint32_t process_id = 0;
  std::u16string exe_file;
};

// Whatever a proof examined (folders, files), held open until the proof is dropped.
class HeldProof {
 public:
  virtual ~HeldProof() = default;
};

// The install's core executable, reached through trusted folders and proven to be a file; held
// open while it lives.
class CoreFile {
 public:
  virtual ~CoreFile() = default;

  // Whether the process runs this very file. The image path (as image_path answered it) is
  // opened with READ_CONTROL | FILE_READ_ATTRIBUTES, share read, without following a reparse
  // point ("service_identity_rejected" when it cannot be); when it is another file, or the same
  // file under another final path (unit for unit), the answer is null. Otherwise the process's
  // image is verified against the core path through trusted opens, and the answer holds the
  // handles that proved it. The identity checks' errors are handed through.
  virtual common::IoResult<std::unique_ptr<HeldProof>> prove_process(
      const Path& image_path, const ProcessHandle& process) = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // OpenProcessToken(this process, TOKEN_QUERY) and GetTokenInformation(TokenElevation): whether
  // the installer runs elevated; the error of the call that failed.
  virtual common::IoResult<bool> token_elevated() = 0;
  // Enables SeDebugPrivilege in this process's token (OpenProcessToken with
  // TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, LookupPrivilegeValueW, AdjustTokenPrivileges), best
  // effort: every failure is ignored.
  virtual void enable_debug_privilege() = 0;
  // The trusted open of the path, which must give a non-empty chain whose last handle is not a
  // folder (GetFileInformationByHandle). Any failure is "service_identity_rejected".
  virtual common::IoResult<std::unique_ptr<CoreFile>> open_core_file(const Path& path) = 0;

  // CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0).
  virtual common::IoResult<ProcessSnapshot> snapshot() = 0;
  // Process32FirstW / Process32NextW with a zeroed 568-byte entry whose size field is 568: the
  // entry, none when the call fails with ERROR_NO_MORE_FILES, or the call's error.
  virtual common::IoResult<std::optional<ProcessEntry>> first_process(
      const ProcessSnapshot& snapshot) = 0;
  virtual common::IoResult<std::optional<ProcessEntry>> next_process(
      const ProcessSnapshot& snapshot) = 0;

  // OpenProcess(access, no inheritance, id).
  virtual common::IoResult<ProcessHandle> open_process(std::uint32_t process_id,
                                                       std::uint32_t access) = 0;
  // WaitForSingleObject(process, milliseconds).
  virtual WaitResult wait(const ProcessHandle& process, std::uint32_t milliseconds) = 0;
  // TerminateProcess(process, exit code).
  virtual common::IoResult<void> terminate(const ProcessHandle& process,
                                           std::uint32_t exit_code) = 0;
  // QueryFullProcessImageNameW(flags 0) into a zeroed buffer of 32,768 units.
  virtual common::IoResult<Path> image_path(const ProcessHandle& process) = 0;

  // Whether both pipes of older installs, "\\.\pipe\zelvor-service" and "\\.\pipe\zelvor-mihomo",
  // report not found.
  virtual bool endpoints_absent() = 0;

 protected:
  friend class OwnedHandle<Processes>;
  virtual void close(std::uintptr_t value) = 0;
};

}  // namespace txn::sys
