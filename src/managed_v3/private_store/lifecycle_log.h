#pragma once
// The lifecycle log: one JSON object per line recording each change of the managed runtime's
// lifecycle. The file itself sits behind LogFile so that the record format, the size rule and the
// append order are the same code on Windows and in native tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "managed_v3/protocol/error_code.h"
#include "managed_v3/protocol/reply.h"

namespace managed_v3::private_store {

// A log file that is emptied before a record is appended to a file larger than this.
inline constexpr std::uint64_t kLifecycleLogSizeLimit = 262144;  // 256 KiB

// 1970-01-01 00:00:00 UTC as a count of 100-nanosecond intervals since 1601-01-01.
inline constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000;

// Whole seconds since 1970 for a system time in 100-nanosecond intervals since 1601; 0 before 1970.
std::uint64_t unix_seconds_from_file_time(std::uint64_t file_time);

struct LifecycleRecord {
  std::uint64_t timestamp_secs = 0;
  std::uint64_t generation = 0;
  std::uint64_t intent_epoch = 0;
  std::string lifecycle;                   // the lifecycle's wire name
  std::optional<std::string> error;        // an error code's wire name; none is written as null
  std::optional<std::string> containment;  // the containment's wire name; none omits the key

  // The record as one line of compact JSON, keys in their fixed order, ended by a line feed.
  std::string to_line() const;
};

// The open log file. Every operation reports success; failures are the log's to ignore.
class LogFile {
 public:
  virtual ~LogFile() = default;
  virtual std::optional<std::uint64_t> size() = 0;
  virtual bool set_size(std::uint64_t size) = 0;
  // Moves the file position to the end; returns that position.
  virtual std::optional<std::uint64_t> seek_to_end() = 0;
  // Writes the bytes with a single call; true only when all of them were written.
  virtual bool write(std::string_view bytes) = 0;
};

// The system time as a count of 100-nanosecond intervals since 1601-01-01.
using FileTimeClock = std::function<std::uint64_t()>;

class LifecycleLog {
 public:
  LifecycleLog(std::unique_ptr<LogFile> file, FileTimeClock clock);

  // Set once at start-up, before the first record; every later record carries it.
  void set_containment(std::string_view wire_name);

  // Appends one record. A failure is not reported and never fails the caller; a record whose write
  // fails is taken back, so the next record still starts on a line of its own.
  void append(std::uint64_t generation, std::uint64_t intent_epoch, Lifecycle lifecycle,
              std::optional<ErrorCode> error);

  // The same with the values' wire names.
  void append(std::uint64_t generation, std::uint64_t intent_epoch, std::string_view lifecycle,
              std::optional<std::string_view> error);

 private:
  std::mutex lock_;
  std::unique_ptr<LogFile> file_;
  FileTimeClock clock_;
  std::optional<std::string> containment_;
};

}  // namespace managed_v3::private_store
