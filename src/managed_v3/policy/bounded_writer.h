#pragma once
// The size-bounded buffer every reply is written into, and the JSON writer over it. The buffer
// never holds more than its limit: a write that does not fit appends nothing and fails, so an
// oversized reply fails at its first piece past the limit instead of being built and measured.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "managed_v3/json/writer.h"

namespace managed_v3::policy {

// Every limit is the smaller of its value and 8 MiB.
inline constexpr std::size_t kMaxBoundedLimit = 8 * 1024 * 1024;

class BoundedWriter {
 public:
  explicit BoundedWriter(std::size_t limit)
      : limit_(limit < kMaxBoundedLimit ? limit : kMaxBoundedLimit) {}

  // Appends all the bytes or nothing; fails with "invalid_frame" when they do not fit. A write
  // of 0 bytes always succeeds.
  common::IoResult<void> write_all(std::string_view bytes);
  // The same as a json::Writer sink: true when appended.
  bool write(std::string_view bytes) {
    if (bytes.size() > room()) return false;
    buffer_.append(bytes);
    return true;
  }

  std::size_t limit() const { return limit_; }
  std::size_t room() const { return limit_ - buffer_.size(); }
  std::string_view text() const { return buffer_; }
  std::string take() && { return std::move(buffer_); }

 private:
  std::size_t limit_;
  std::string buffer_;
};

// The compact JSON writer over a BoundedWriter: each quote, unescaped run, escape, separator,
// literal and number is one bounded write, and the first that does not fit fails (the caller
// reports it as "invalid_frame" and sends nothing).
using BoundedJson = json::Writer<BoundedWriter>;

}  // namespace managed_v3::policy
