#pragma once
// The controller client's errors. Every failure is an input/output error with one of three fixed
// texts; an answer outside 2xx additionally carries its status as a `Refused` value.

#include <cstdint>
#include <optional>
#include <string>

#include "common/io_error.h"

namespace managed_v3::controller {

inline constexpr const char* kControllerFailed = "controller_failed";
inline constexpr const char* kDeadlineExceeded = "controller_deadline_exceeded";
inline constexpr const char* kGenerationCancelled = "controller_generation_cancelled";

// The payload of the error for a controller answer whose status is not 2xx.
struct Refused {
  std::uint16_t status = 0;
  // "Refused(503)"
  std::string debug() const;
};

// Kind other, "controller_failed".
common::IoError controller_failed();
// Kind timed out, "controller_deadline_exceeded".
common::IoError deadline_exceeded();
// Kind interrupted, "controller_generation_cancelled".
common::IoError generation_cancelled();
// Kind other, displays "controller_failed", carries the status.
common::IoError refused(std::uint16_t status);

// The status of a `Refused` error, if the error is one.
std::optional<std::uint16_t> refused_status(const common::IoError& error);

// The text form for diagnostics: the `Refused` debug form for a refusal, else the plain text.
std::string debug_text(const common::IoError& error);

}  // namespace managed_v3::controller
