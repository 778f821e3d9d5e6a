#pragma once
// The record every run leaves, where a trusted diagnostics folder exists: the command, the
// transaction id ("none" for early refusals and repair), the outcome and its exit code, the fault
// that decided the outcome and a second one raised while undoing or recovering from it, the
// processes found holding files, the desktop client's maintenance runs and the paths a removal
// scheduled for deletion at the next restart. Written as compact JSON, keys in field order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "managed_v3/json/writer.h"
#include "txn/model/fault.h"
#include "txn/model/outcome.h"

namespace txn::model {

inline constexpr std::uint32_t kRecordFormat = 1;
inline constexpr const char* kNoTxid = "none";

enum class HolderStatus : std::uint8_t { not_queried, ok, query_failed };

struct HolderProcess {
  std::uint32_t pid = 0;
  std::string image;
  bool operator==(const HolderProcess&) const = default;
};

struct HolderReport {
  HolderStatus status = HolderStatus::not_queried;
  std::optional<std::uint32_t> win32;  // present exactly for query_failed
  std::vector<HolderProcess> processes;
  bool operator==(const HolderReport&) const = default;
};

struct MaintenanceRun {
  std::string command;               // "--restore-system-proxy" or "--purge-session-vault"
  std::optional<std::int32_t> exit;  // when the client ran to its end
  std::optional<std::string> error;  // "skipped", "timeout" or "spawn_failed:<code>"
  bool operator==(const MaintenanceRun&) const = default;
};

struct DiagnosticsRecord {
  std::uint32_t format = kRecordFormat;
  std::string engine_version = "3.0.3";
  Command command = Command::apply;
  std::string txid = kNoTxid;
  // The outcome; the record's exit code is always the outcome's.
  InstallOutcome outcome = InstallOutcome::refused;
  std::optional<EngineFault> primary;
  std::optional<EngineFault> recovery_error;
  HolderReport holders;
  std::vector<MaintenanceRun> maintenance;
  std::vector<std::string> reboot_pending;

  // A record with its initial values.
  static DiagnosticsRecord start(Command command, std::string txid, InstallOutcome outcome);
  std::int32_t exit_code() const { return model::exit_code(outcome); }
  bool operator==(const DiagnosticsRecord&) const = default;
};

// Writes `key` and either null or {"phase","reason","win32","rel"} (win32 in unsigned decimal,
// absent values as null).
[[nodiscard]] bool write_fault(managed_v3::json::Writer<managed_v3::json::StringSink>& writer,
                               std::string_view key, const std::optional<EngineFault>& fault);

// The record as one compact JSON text without a final line feed. Texts that are not well-formed
// UTF-8 are written with U+FFFD in place of each ill-formed sequence.
std::string write_record(const DiagnosticsRecord& record);

}  // namespace txn::model
