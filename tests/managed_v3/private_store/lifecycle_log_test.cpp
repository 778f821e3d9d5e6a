/*
 * Checks how a lifecycle record turns into one JSON line, and how LifecycleLog appends those lines
 * through a LogFile. The fake file works on a shared MemoryFile whose flags make size, truncate,
 * seek or a single write fail. From outside, the tests show that the log keeps the file within the
 * size limit and writes each record in one write. They also show that failed size, truncate or
 * seek calls still let the record be written, and that a failed write leaves no trace. The log
 * takes its clock as a function, so timestamps are fixed.
 */
#include "managed_v3/private_store/lifecycle_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using managed_v3::private_store::kLifecycleLogSizeLimit;
using managed_v3::private_store::kUnixEpochFileTime;
using managed_v3::private_store::LifecycleLog;
using managed_v3::private_store::LifecycleRecord;
using managed_v3::private_store::LogFile;
using managed_v3::private_store::unix_seconds_from_file_time;

// An in-memory file whose operations can be made to fail.
struct MemoryFile {
  std::string content;
  // Write offset, set by seek_to_end and moved on by each write. A fresh file starts at 0.
  std::uint64_t position = 0;
  bool fail_size = false;
  bool fail_truncate = false;
  bool fail_seek = false;
  // Writes this many bytes of the next write and then reports failure.
  std::optional<std::size_t> short_write;
  // Counts every write call, including failed ones, so tests can check one write per record.
  int writes = 0;
};

class FakeLogFile : public LogFile {
 public:
  explicit FakeLogFile(MemoryFile& file) : file_(file) {}
  std::optional<std::uint64_t> size() override {
    if (file_.fail_size) return std::nullopt;
    return file_.content.size();
  }
  bool set_size(std::uint64_t size) override {
    if (file_.fail_truncate) return false;
    file_.content.resize(size);
    return true;
  }
  std::optional<std::uint64_t> seek_to_end() override {
    if (file_.fail_seek) return std::nullopt;
    file_.position = file_.content.size();
    return file_.position;
  }
  bool write(std::string_view bytes) override {
    ++file_.writes;
    std::size_t count = bytes.size();
    // exchange clears short_write as it is read, so only the next write is cut short and later
    // writes are whole.
    if (file_.short_write) count = std::min(count, *std::exchange(file_.short_write, std::nullopt));
    // Pads the content with zero bytes if the position lies past the end, like a file written
    // after a seek beyond its size.
    if (file_.position > file_.content.size()) file_.content.resize(file_.position);
    file_.content.replace(file_.position, count, bytes.substr(0, count));
    file_.position += count;
    // A short write still leaves its bytes in the content. Only the false result tells the log to
    // undo them.
    return count == bytes.size();
  }

 private:
  MemoryFile& file_;
};

// File time counts 100-nanosecond units, so one second is 10,000,000 of them.
constexpr std::uint64_t kSecond = 10000000;
constexpr std::uint64_t kNowSecs = 1700000000;

// Builds the exact line that make_log's default clock gives, for whole-content comparisons.
std::string line(std::uint64_t generation, std::uint64_t epoch, std::string lifecycle) {
  LifecycleRecord record;
  record.timestamp_secs = kNowSecs;
  record.generation = generation;
  record.intent_epoch = epoch;
  record.lifecycle = std::move(lifecycle);
  return record.to_line();
}

LifecycleLog make_log(MemoryFile& file,
                      std::uint64_t now = kUnixEpochFileTime + 1700000000 * kSecond) {
  return LifecycleLog(std::make_unique<FakeLogFile>(file), [now] { return now; });
}

TEST(LifecycleRecord, WritesKeysInOrderWithNullForNoError) {
  // Fields in order: timestamp, generation, intent epoch, lifecycle, error, containment.
  LifecycleRecord record{17, 3, 9, "ready", std::nullopt, std::nullopt};
  // A missing error is written as null, while a missing containment leaves its key out entirely.
  EXPECT_EQ(record.to_line(),
            "{\"schema\":1,\"timestamp_secs\":17,\"generation\":3,\"intent_epoch\":9,"
            "\"lifecycle\":\"ready\",\"error\":null}\n");
  record.error = "core_failed";
  record.containment = "service_job";
  record.generation = UINT64_MAX;
  // The largest 64-bit generation is written in full, with no floating-point rounding.
  EXPECT_EQ(record.to_line(),
            "{\"schema\":1,\"timestamp_secs\":17,\"generation\":18446744073709551615,"
            "\"intent_epoch\":9,\"lifecycle\":\"ready\",\"error\":\"core_failed\","
            "\"containment\":\"service_job\"}\n");
}

TEST(LifecycleRecord, StaysValidJsonWhateverTheNames) {
  // A quote, a backslash, a newline and a control byte must all be escaped. Otherwise the line
  // would not parse or would break into two lines.
  LifecycleRecord record{0, 0, 0, "a\"b\\c\n", std::string("\x01"), std::nullopt};
  const std::string line = record.to_line();
  ASSERT_EQ(line.back(), '\n');
  // The trailing newline is removed before parsing, because it ends the record and is not part of
  // the JSON.
  auto parsed = nlohmann::json::parse(line.substr(0, line.size() - 1));
  EXPECT_EQ(parsed["lifecycle"], "a\"b\\c\n");
  EXPECT_EQ(parsed["error"], "\x01");
}

TEST(LifecycleLog, TimestampIsWholeSecondsSince1970AndZeroBefore) {
  // Any time at or before the Unix epoch gives 0 instead of wrapping around below zero.
  EXPECT_EQ(unix_seconds_from_file_time(0), 0u);
  EXPECT_EQ(unix_seconds_from_file_time(kUnixEpochFileTime - 1), 0u);
  EXPECT_EQ(unix_seconds_from_file_time(kUnixEpochFileTime), 0u);
  // Part seconds are cut off, so one tick short of two seconds gives 1.
  EXPECT_EQ(unix_seconds_from_file_time(kUnixEpochFileTime + 2 * kSecond - 1), 1u);
  // The largest input gives its exact quotient, so the subtraction does not overflow.
  EXPECT_EQ(unix_seconds_from_file_time(UINT64_MAX), (UINT64_MAX - kUnixEpochFileTime) / kSecond);
  // 2024-01-01 00:00:00 UTC, as the system gives it in 100-ns units since 1601.
  EXPECT_EQ(unix_seconds_from_file_time(133485408000000000), 1704067200u);

  MemoryFile file;
  // A clock five seconds before the epoch makes the record carry timestamp 0.
  auto log = make_log(file, kUnixEpochFileTime - 5 * kSecond);
  log.append(1, 2, "stopped", std::nullopt);
  EXPECT_NE(file.content.find("\"timestamp_secs\":0,"), std::string::npos) << file.content;
}

TEST(LifecycleLog, AppendsOneLinePerRecordInOneWrite) {
  MemoryFile file;
  // Content already in the file stays in front of the new records.
  file.content = "{\"old\":1}\n";
  auto log = make_log(file);
  // Containment is set once and then appears on every later record.
  log.set_containment("job_create_failed");
  log.append(0, 0, "failed", "internal");
  log.append(4, 5, "ready", std::nullopt);
  // Exactly one write per appended record, so a record never lands in two pieces.
  EXPECT_EQ(file.writes, 2);
  EXPECT_EQ(
      file.content,
      "{\"old\":1}\n"
      "{\"schema\":1,\"timestamp_secs\":1700000000,\"generation\":0,\"intent_epoch\":0,"
      "\"lifecycle\":\"failed\",\"error\":\"internal\",\"containment\":\"job_create_failed\"}\n"
      "{\"schema\":1,\"timestamp_secs\":1700000000,\"generation\":4,\"intent_epoch\":5,"
      "\"lifecycle\":\"ready\",\"error\":null,\"containment\":\"job_create_failed\"}\n");
}

TEST(LifecycleLog, TypedRecordsUseTheWireNames) {
  MemoryFile file;
  auto log = make_log(file);
  log.set_containment("job_create_failed");
  // The containment record of a service whose job creation failed.
  log.append(0, 0, managed_v3::Lifecycle::Failed, managed_v3::ErrorCode::Internal);
  log.append(2, 3, managed_v3::Lifecycle::Committing, std::nullopt);
  EXPECT_EQ(
      file.content,
      "{\"schema\":1,\"timestamp_secs\":1700000000,\"generation\":0,\"intent_epoch\":0,"
      "\"lifecycle\":\"failed\",\"error\":\"internal\",\"containment\":\"job_create_failed\"}\n"
      "{\"schema\":1,\"timestamp_secs\":1700000000,\"generation\":2,\"intent_epoch\":3,"
      "\"lifecycle\":\"committing\",\"error\":null,\"containment\":\"job_create_failed\"}\n");
}

TEST(LifecycleLog, EmptiesTheFileOnlyWhenLargerThanTheLimit) {
  // Spelled out, so that a changed constant fails the test.
  constexpr std::size_t k256KiB = 262144;
  MemoryFile file;
  file.content.assign(k256KiB, 'x');
  auto log = make_log(file);
  // The file is exactly at the limit before this append, so it is appended to and now holds more
  // than the limit.
  log.append(1, 1, "preparing", std::nullopt);
  // Exactly at the limit: appended to.
  ASSERT_GT(file.content.size(), k256KiB);
  EXPECT_EQ(file.content.substr(0, k256KiB), std::string(k256KiB, 'x'));
  // Now larger: emptied first, the record becomes the first line.
  log.append(1, 1, "committing", std::nullopt);
  EXPECT_EQ(file.content.rfind("{\"schema\":1,", 0), 0u);
  EXPECT_EQ(std::count(file.content.begin(), file.content.end(), '\n'), 1);
  EXPECT_NE(file.content.find("committing"), std::string::npos);
  // One byte over the limit is enough.
  MemoryFile over;
  // 262,145 bytes, one over the limit, is emptied before the first record, so the file holds that
  // record alone.
  over.content.assign(k256KiB + 1, 'x');
  auto other = make_log(over);
  other.append(1, 1, "ready", std::nullopt);
  EXPECT_EQ(over.content, line(1, 1, "ready"));
}

TEST(LifecycleLog, IgnoresFailedSizeTruncateAndSeek) {
  MemoryFile file;
  file.content.assign(kLifecycleLogSizeLimit + 1, 'x');
  // With the size unknown, nothing is truncated, and the record is still appended to the oversized
  // file.
  file.fail_size = true;
  auto log = make_log(file);
  log.append(1, 1, "stopped", std::nullopt);
  // The file grew by exactly one line, proof that it was not emptied.
  EXPECT_EQ(file.content.size(), kLifecycleLogSizeLimit + 1 + line(1, 1, "stopped").size());

  file.fail_size = false;
  // A failed truncate still allows the write, which is the second one counted.
  file.fail_truncate = true;
  log.append(1, 1, "stopped", std::nullopt);
  EXPECT_EQ(file.writes, 2);

  MemoryFile fresh;
  // A failed seek on an empty file leaves the position at 0, so the record still lands as the only
  // line.
  fresh.fail_seek = true;
  auto other = make_log(fresh);
  other.append(2, 2, "ready", std::nullopt);
  EXPECT_EQ(fresh.content, line(2, 2, "ready"));
}

TEST(LifecycleLog, AFailedWriteLeavesNoPartialLine) {
  MemoryFile file;
  auto log = make_log(file);
  log.append(1, 1, "preparing", std::nullopt);
  const std::string before = file.content;
  // Only 20 bytes of the next record reach the file before the write reports failure.
  file.short_write = 20;
  log.append(1, 1, "committing", std::nullopt);
  // The content matches its state before the failed append, so the 20 bytes written were taken out
  // again.
  EXPECT_EQ(file.content, before);
  log.append(1, 1, "ready", std::nullopt);
  // The next append writes normally after the rollback.
  EXPECT_EQ(file.content, before + line(1, 1, "ready"));
}

}  // namespace
