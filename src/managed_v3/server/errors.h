#pragma once
// The pipe server's failure values: the start-up stage that failed and the listener's error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace managed_v3::server {

// The start-up step that failed; the value is also the service-specific exit code.
enum class StartupStage : std::uint16_t {
  QueryAccess = 1201,
  PrivateStore = 1202,
  DiagnosticLog = 1203,
  Runtime = 1204,
  Pipe = 1205,
  AlreadyInitialized = 1206,
};

std::string_view debug_name(StartupStage stage);
// "managed_v3_startup_stage:<value>"
std::string text(StartupStage stage);

// The input/output error (kind other) that reports a failed start-up step; its inner error is
// the stage.
common::IoError startup_failure(StartupStage stage);
// The stage carried by an input/output error, if any.
std::optional<StartupStage> startup_stage_of(const common::IoError& error);

class ListenerError {
 public:
  enum class Kind { Io, Configuration };

  static ListenerError io(common::IoError error) {
    ListenerError e;
    e.kind_ = Kind::Io;
    e.io_ = std::move(error);
    return e;
  }
  static ListenerError configuration(std::string text) {
    ListenerError e;
    e.kind_ = Kind::Configuration;
    e.configuration_ = std::move(text);
    return e;
  }
  // The one configuration error in use: the runtime's shutdown failed.
  static ListenerError unavailable() { return configuration("managed_v3_unavailable"); }

  Kind kind() const { return kind_; }
  const common::IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  // "IO error: <inner>" or "Configuration error: <text>"
  std::string text() const;

 private:
  Kind kind_ = Kind::Io;
  common::IoError io_;
  std::string configuration_;
};

}  // namespace managed_v3::server
