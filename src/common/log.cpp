/*
 * Keeps one process-wide sink behind a mutex and passes each event to it; until set_default
 * succeeds, events are dropped. The standard-output sink stamps each line with the UTC time to the
 * millisecond. It builds the whole line first and holds its own mutex only for the write and
 * flush, so lines from concurrent threads never interleave.
 */
#include "common/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace common::log {
namespace {

// Guards only the g_sink pointer; the sink's own write runs outside this lock.
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;

class PlainTextStdout final : public Sink {
 public:
  void write(Level level, std::string_view message, const std::vector<Field>& fields) override {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // Milliseconds within the current second, since time_t holds whole seconds only: an epoch time
    // of 1234567 ms gives 567.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(millis));
    std::string line = std::string(stamp) + " " + format_plain(level, message, fields) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      // Padded to five characters like "ERROR" and "DEBUG", so messages start in the same column.
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
  }
  // Reached only for a value outside the four enumerators, which then prints as info.
  return " INFO";
}

bool set_default(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mutex);
  // A second install is refused and the first sink stays in place.
  if (g_sink) return false;
  g_sink = std::move(sink);
  return true;
}

std::shared_ptr<Sink> plain_text_stdout() {
  return std::make_shared<PlainTextStdout>();
}

void event(Level level, std::string_view message, const std::vector<Field>& fields) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    // Copied under the lock and written outside it, so a slow sink write never holds the global
    // mutex.
    sink = g_sink;
  }
  if (sink) sink->write(level, message, fields);
}

std::string format_plain(Level level, std::string_view message, const std::vector<Field>& fields) {
  std::string out(level_name(level));
  out += " ";
  out += message;
  for (const auto& [key, value] : fields) {
    out += " ";
    out += key;
    out += "=";
    out += value;
  }
  return out;
}

}  // namespace common::log
