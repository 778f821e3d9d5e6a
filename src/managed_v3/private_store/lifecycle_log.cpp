/*
 * Writes lifecycle records as JSON lines through a LogFile, under one mutex so concurrent appends
 * never interleave. Each append empties an oversized file and seeks to the end. It then builds the
 * record from the clock's time and the containment set earlier, and writes it in one call. If that
 * write fails, the file is cut back to its old end.
 */
#include "managed_v3/private_store/lifecycle_log.h"

#include <cstdio>

namespace managed_v3::private_store {
namespace {

// Wire names are plain ASCII words; escaping keeps the line valid JSON whatever a caller passes.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::uint64_t unix_seconds_from_file_time(std::uint64_t file_time) {
  // Times before 1970 give 0 instead of wrapping the unsigned subtraction.
  if (file_time < kUnixEpochFileTime) return 0;
  // 10,000,000 intervals of 100 ns make one second; any remainder is dropped.
  return (file_time - kUnixEpochFileTime) / 10000000;
}

std::string LifecycleRecord::to_line() const {
  std::string line = "{\"schema\":1,\"timestamp_secs\":";
  line += std::to_string(timestamp_secs);
  line += ",\"generation\":";
  line += std::to_string(generation);
  line += ",\"intent_epoch\":";
  line += std::to_string(intent_epoch);
  line += ",\"lifecycle\":";
  append_json_string(line, lifecycle);
  line += ",\"error\":";
  if (error) {
    append_json_string(line, *error);
  } else {
    line += "null";
  }
  // Without a containment the key is left out entirely, whereas a missing error is still written
  // as null.
  if (containment) {
    line += ",\"containment\":";
    append_json_string(line, *containment);
  }
  line += "}\n";
  return line;
}

LifecycleLog::LifecycleLog(std::unique_ptr<LogFile> file, FileTimeClock clock)
    : file_(std::move(file)), clock_(std::move(clock)) {}

void LifecycleLog::set_containment(std::string_view wire_name) {
  std::lock_guard guard(lock_);
  containment_ = std::string(wire_name);
}

void LifecycleLog::append(std::uint64_t generation, std::uint64_t intent_epoch, Lifecycle lifecycle,
                          std::optional<ErrorCode> error) {
  append(generation, intent_epoch, wire_name(lifecycle),
         error ? std::optional<std::string_view>(wire_name(*error)) : std::nullopt);
}

void LifecycleLog::append(std::uint64_t generation, std::uint64_t intent_epoch,
                          std::string_view lifecycle, std::optional<std::string_view> error) {
  std::lock_guard guard(lock_);
  if (!file_) return;
  // The size is checked before the write, so the file can exceed 256 KiB by one record. The next
  // append then empties it.
  if (const auto size = file_->size(); size && *size > kLifecycleLogSizeLimit) {
    (void)file_->set_size(0);
  }
  // The end is remembered so that a failed write can be cut back to it. If the end is unknown,
  // nothing is cut.
  const std::optional<std::uint64_t> end = file_->seek_to_end();

  LifecycleRecord record;
  // Without a clock the time is 0, which converts to 0 seconds.
  record.timestamp_secs = unix_seconds_from_file_time(clock_ ? clock_() : 0);
  record.generation = generation;
  record.intent_epoch = intent_epoch;
  record.lifecycle = std::string(lifecycle);
  if (error) record.error = std::string(*error);
  record.containment = containment_;

  // The whole line goes out in one write. Should it fail part-way, the bytes that did land are
  // cut off again so that no half record is left for the next one to continue.
  if (!file_->write(record.to_line()) && end) (void)file_->set_size(*end);
}

}  // namespace managed_v3::private_store
