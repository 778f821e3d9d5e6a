/*
 * Converts between the model's named service configuration and the service manager's numeric codes
 * and UTF-16 texts, in both directions. A name maps to its code by its position in kStartTypes or
 * kErrorControls, so the order of each table is the order of the codes. Writing goes through
 * numeric_start_and_error_control and to_wide_value. Reading goes through config_from_record,
 * description_from and run_state_of, each of which fails with an IoError on a value it does not
 * know.
 */
#include "txn/scm/config_mapping.h"

#include <array>

#include "common/utf16.h"

namespace txn::scm {
namespace {

// The only service type name that is accepted or produced; it pairs with
// sys::kServiceWin32OwnProcess.
constexpr std::string_view kOwnProcess = "own_process";
// The index is the numeric start type: "auto" is 2 and "disabled" is 4.
constexpr std::array<std::string_view, 5> kStartTypes = {"boot", "system", "auto", "demand",
                                                         "disabled"};
constexpr std::array<std::string_view, 4> kErrorControls = {"ignore", "normal", "severe",
                                                            "critical"};

// Invalid input is used for a configuration about to be written, and invalid data for a value read
// back from the service manager.
common::Failure<common::IoError> invalid_input(std::string_view text) {
  return common::fail(common::io_error(common::IoErrorKind::invalid_input, text));
}

common::Failure<common::IoError> invalid_data(std::string_view text) {
  return common::fail(common::io_error(common::IoErrorKind::invalid_data, text));
}

// Linear search with exact, case-sensitive comparison: number_of(kStartTypes, "demand") gives 3,
// while "Demand" gives nullopt.
template <std::size_t N>
std::optional<std::uint32_t> number_of(const std::array<std::string_view, N>& names,
                                       std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

}  // namespace

common::IoResult<std::pair<std::uint32_t, std::uint32_t>> numeric_start_and_error_control(
    const model::ScmConfig& config) {
  // The service type is checked first, so a configuration with both a bad type and a bad start
  // type reports only the type.
  if (config.service_type != kOwnProcess) return invalid_input("unsupported service type");
  const auto start = number_of(kStartTypes, config.start_type);
  if (!start) return invalid_input("start type");
  const auto error_control = number_of(kErrorControls, config.error_control);
  if (!error_control) return invalid_input("error control");
  // Example: start type "auto" with error control "normal" gives {2, 1}.
  return std::pair{*start, *error_control};
}

common::IoResult<std::string> scm_string(std::u16string_view value) {
  auto converted = common::utf16_to_utf8(value);
  // A failed conversion counts as invalid data because the text came from the service manager.
  if (!converted) return invalid_data("non-Unicode SCM value");
  return std::move(*converted);
}

common::IoResult<std::u16string> to_wide_value(std::string_view text) {
  // An embedded NUL is refused before conversion. A conversion failure keeps the error that
  // utf8_to_utf16 returned.
  if (text.find('\0') != std::string_view::npos) return invalid_input("embedded NUL");
  auto converted = common::utf8_to_utf16(text);
  if (!converted) return common::fail(std::move(converted).error());
  return std::move(*converted);
}

common::IoResult<std::vector<std::string>> dependencies_to_strings(
    const std::vector<std::u16string>& dependencies) {
  std::vector<std::string> out;
  // Stops at the first dependency that fails to convert and returns no partial list. An empty
  // input gives an empty list.
  out.reserve(dependencies.size());
  for (const std::u16string& dependency : dependencies) {
    auto text = scm_string(dependency);
    if (!text) return common::fail(std::move(text).error());
    out.push_back(std::move(*text));
  }
  return out;
}

common::IoResult<model::ScmConfig> config_from_record(const sys::ServiceConfigRecord& record) {
  // The range checks come first and fail with kind other. For example, start type 5 fails, while 4
  // maps to "disabled".
  if (record.start_type >= kStartTypes.size()) {
    return common::fail(common::io_error(common::IoErrorKind::other, "start type out of range"));
  }
  if (record.error_control >= kErrorControls.size()) {
    return common::fail(common::io_error(common::IoErrorKind::other, "error control out of range"));
  }
  model::ScmConfig config;
  // The type is checked only after the ranges, so an out-of-range code is reported even when the
  // type is also unsupported.
  if (record.service_type != sys::kServiceWin32OwnProcess) {
    return invalid_data("unsupported service type");
  }
  config.service_type = kOwnProcess;
  config.start_type = kStartTypes[record.start_type];
  config.error_control = kErrorControls[record.error_control];
  auto binary_path = scm_string(record.binary_path);
  if (!binary_path) return common::fail(std::move(binary_path).error());
  config.binary_path = std::move(*binary_path);
  auto dependencies = dependencies_to_strings(record.dependencies);
  if (!dependencies) return common::fail(std::move(dependencies).error());
  config.dependencies = std::move(*dependencies);
  // A record without an account fails instead of leaving the account empty.
  if (!record.account) return invalid_data("missing service account");
  auto account = scm_string(*record.account);
  if (!account) return common::fail(std::move(account).error());
  config.account = std::move(*account);
  auto display_name = scm_string(record.display_name);
  if (!display_name) return common::fail(std::move(display_name).error());
  config.display_name = std::move(*display_name);
  return config;
}

common::IoResult<std::optional<std::string>> description_from(
    const std::optional<std::u16string>& stored) {
  // An absent description and an empty one both read back as none. This matches apply_config,
  // which writes none as the empty text.
  if (!stored || stored->empty()) return std::optional<std::string>();
  auto text = common::utf16_to_utf8(*stored);
  if (!text) return invalid_data("invalid SCM description");
  return std::optional<std::string>(std::move(*text));
}

common::IoResult<void> check_status(const sys::ServiceStatusRecord& status) {
  // Only the two ends are compared, so every value from kServiceStopped to kServicePaused passes.
  if (status.current_state < sys::kServiceStopped || status.current_state > sys::kServicePaused) {
    return common::fail(
        common::io_error(common::IoErrorKind::other, "service status out of range"));
  }
  return {};
}

common::IoResult<ServiceRunState> run_state_of(const sys::ServiceStatusRecord& status) {
  if (auto valid = check_status(status); !valid) return common::fail(std::move(valid).error());
  // Only stopped and running are told apart; any other state that passed the check, such as stop
  // pending, becomes other.
  switch (status.current_state) {
    case sys::kServiceStopped:
      return ServiceRunState::stopped;
    case sys::kServiceRunning:
      return ServiceRunState::running;
    default:
      return ServiceRunState::other;
  }
}

}  // namespace txn::scm
