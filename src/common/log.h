#pragma once
// The process-wide default logger. Until a logger is installed, events are dropped; the service
// installs a plain-text logger on standard output first thing in main.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::log {

enum class Level { error, warn, info, debug };

std::string_view level_name(Level level);

// One key-value field of an event; values are written as given.
using Field = std::pair<std::string_view, std::string>;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view message, const std::vector<Field>& fields) = 0;
};

// Installs the process-wide default logger; returns false when one is installed already.
bool set_default(std::shared_ptr<Sink> sink);

// A plain-text formatter writing one line per event to standard output:
// "<UTC time> <LEVEL> <message> key=value ...".
std::shared_ptr<Sink> plain_text_stdout();

void event(Level level, std::string_view message, const std::vector<Field>& fields = {});
inline void error(std::string_view m, const std::vector<Field>& f = {}) {
  event(Level::error, m, f);
}
inline void warn(std::string_view m, const std::vector<Field>& f = {}) {
  event(Level::warn, m, f);
}
inline void info(std::string_view m, const std::vector<Field>& f = {}) {
  event(Level::info, m, f);
}
inline void debug(std::string_view m, const std::vector<Field>& f = {}) {
  event(Level::debug, m, f);
}

// Formats one event as the plain-text formatter does, without the time stamp (for tests).
std::string format_plain(Level level, std::string_view message, const std::vector<Field>& fields);

}  // namespace common::log
