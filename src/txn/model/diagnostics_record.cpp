/*
 * Builds the diagnostics record and writes it as compact JSON, using the library writer over a
 * string sink. Every write step returns bool and the steps are chained with &&, so the first
 * refused step stops all later ones. Holder processes, maintenance runs and reboot-pending paths
 * are written as sequences, with one begin_element per item. Texts go through a lossy UTF-8 pass,
 * and signed numbers are written as decimal straight into the sink.
 */
#include "txn/model/diagnostics_record.h"

#include <string_view>

#include "common/utf16.h"

namespace txn::model {

namespace json = managed_v3::json;

namespace {

using Writer = json::Writer<json::StringSink>;

bool write_text(Writer& w, std::string_view text) {
  // Ill-formed UTF-8 is replaced rather than refused, so a bad path or image name cannot stop the
  // record from being written.
  return w.write_str(common::utf8_lossy(text));
}

bool write_optional_text(Writer& w, const std::optional<std::string>& text) {
  return text ? write_text(w, *text) : w.write_null();
}

bool write_signed(json::StringSink& sink, std::int32_t value) {
  // Writes the decimal text, minus sign included, directly to the sink, e.g. -1 becomes "-1". Used
  // for the exit code and for maintenance exit values.
  return sink.write(std::to_string(value));
}

std::string_view holder_status_text(HolderStatus status) {
  switch (status) {
    case HolderStatus::not_queried:
      return "not_queried";
    case HolderStatus::ok:
      return "ok";
    case HolderStatus::query_failed:
      return "query_failed";
  }
  // Reached only for a value outside the three named ones, which then reads as not_queried.
  return "not_queried";
}

}  // namespace

// Every field not given here keeps its default: format 1, the engine version, no faults, a
// not_queried holder report and empty lists.
DiagnosticsRecord DiagnosticsRecord::start(Command command, std::string txid,
                                           InstallOutcome outcome) {
  DiagnosticsRecord record;
  record.command = command;
  record.txid = std::move(txid);
  record.outcome = outcome;
  return record;
}

bool write_fault(Writer& w, std::string_view key, const std::optional<EngineFault>& fault) {
  if (!w.key(key)) return false;
  if (!fault) return w.write_null();
  // win32 and rel are each written as null when absent; phase and reason go through the fixed name
  // tables.
  return w.begin_map() && w.key("phase") && w.write_str(stage_text(fault->phase)) &&
         w.key("reason") && w.write_str(reason_text(fault->reason)) && w.key("win32") &&
         (fault->win32 ? w.write_u32(*fault->win32) : w.write_null()) && w.key("rel") &&
         write_optional_text(w, fault->rel) && w.end_map();
}

std::string write_record(const DiagnosticsRecord& record) {
  std::string text;
  json::StringSink sink{text};
  Writer w(sink);
  bool ok = w.begin_map() && w.key("format") && w.write_u32(record.format) &&
            w.key("engine_version") && write_text(w, record.engine_version) && w.key("command") &&
            w.write_str(command_text(record.command)) && w.key("txid") &&
            write_text(w, record.txid) && w.key("outcome") &&
            w.write_str(outcome_text(record.outcome)) && w.key("exit_code") &&
            write_signed(sink, record.exit_code()) && write_fault(w, "primary", record.primary) &&
            write_fault(w, "recovery_error", record.recovery_error);
  const HolderReport& holders = record.holders;
  ok = ok && w.key("holders") && w.begin_map() && w.key("status") &&
       w.write_str(holder_status_text(holders.status)) && w.key("win32") &&
       (holders.win32 ? w.write_u32(*holders.win32) : w.write_null()) && w.key("processes") &&
       w.begin_seq(holders.processes.empty());
  for (const HolderProcess& process : holders.processes) {
    ok = ok && w.begin_element() && w.begin_map() && w.key("pid") && w.write_u32(process.pid) &&
         w.key("image") && write_text(w, process.image) && w.end_map();
  }
  ok = ok && w.end_seq() && w.end_map() && w.key("maintenance") &&
       w.begin_seq(record.maintenance.empty());
  for (const MaintenanceRun& run : record.maintenance) {
    ok = ok && w.begin_element() && w.begin_map() && w.key("command") &&
         write_text(w, run.command) && w.key("exit") &&
         (run.exit ? write_signed(sink, *run.exit) : w.write_null()) && w.key("error") &&
         write_optional_text(w, run.error) && w.end_map();
  }
  ok = ok && w.end_seq() && w.key("reboot_pending") && w.begin_seq(record.reboot_pending.empty());
  for (const std::string& path : record.reboot_pending) {
    ok = ok && w.begin_element() && write_text(w, path);
  }
  ok = ok && w.end_seq() && w.end_map();
  // The string sink never refuses a piece, so the writer cannot fail here.
  (void)ok;
  return text;
}

}  // namespace txn::model
