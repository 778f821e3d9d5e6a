#pragma once
// How an ScmConfig maps to and from the service control manager's values, and the run state the
// installer tells apart. Pure conversions: the operations that call the service manager are in
// the other files of this folder.
//
// | Field         | Service manager value              | Names                             |
// |---------------|------------------------------------|-----------------------------------|
// | service_type  | SERVICE_WIN32_OWN_PROCESS (16)     | "own_process" only                |
// | start_type    | 0 to 4                             | boot, system, auto, demand, disabled |
// | error_control | 0 to 3                             | ignore, normal, severe, critical  |
// Names compare exactly, letter case included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "txn/model/scm_config.h"
#include "txn/sys/service_control.h"

namespace txn::scm {

// The one service the installer ever opens, creates or changes.
inline constexpr std::u16string_view kServiceName = u"zelvor_service";

enum class ServiceRunState {
  stopped,  // SERVICE_STOPPED
  running,  // SERVICE_RUNNING
  other,    // start, stop, continue or pause pending, or paused
};

// The start type and error control numbers of a configuration to be written. Fails (invalid
// input) with "unsupported service type", "start type" or "error control".
common::IoResult<std::pair<std::uint32_t, std::uint32_t>> numeric_start_and_error_control(
    const model::ScmConfig& config);

// A text from the service manager as UTF-8; "non-Unicode SCM value" (invalid data) otherwise.
common::IoResult<std::string> scm_string(std::u16string_view value);

// A text to be written as UTF-16; a NUL inside it fails with "embedded NUL" (invalid input).
common::IoResult<std::u16string> to_wide_value(std::string_view text);

// Every dependency as the service manager lists it, a group with its leading "+".
common::IoResult<std::vector<std::string>> dependencies_to_strings(
    const std::vector<std::u16string>& dependencies);

// The configuration a service-manager record describes; the description is read separately.
// Fails with "unsupported service type" or "missing service account" (invalid data), "non-Unicode
// SCM value", or an error of kind other for a start type or error control out of range.
common::IoResult<model::ScmConfig> config_from_record(const sys::ServiceConfigRecord& record);

// A description as read: an empty text is none; text that is not valid UTF-16 fails with
// "invalid SCM description" (invalid data).
common::IoResult<std::optional<std::string>> description_from(
    const std::optional<std::u16string>& stored);

// The run state of a status; a current state outside 1 to 7 fails with an error of kind other
// naming "service status".
common::IoResult<ServiceRunState> run_state_of(const sys::ServiceStatusRecord& status);
// The same check alone, for callers that look at the raw state.
common::IoResult<void> check_status(const sys::ServiceStatusRecord& status);

}  // namespace txn::scm
