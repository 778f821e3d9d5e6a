/*
 * Writes the service's configuration through sys::ServiceControl. apply_config first checks the
 * coded fields and converts every text to UTF-16 with wide_config. It then opens the manager with
 * create rights, opens or creates the service, rewrites the whole configuration with
 * change_config, and writes the description last. disable_service changes only the start type.
 * Since every check and conversion happens before the manager is opened, bad input changes nothing
 * on the system.
 */
#include "txn/scm/service_config.h"

#include "txn/scm/config_mapping.h"
#include "txn/scm/service_query.h"
#include "txn/sys/win32_error.h"

namespace txn::scm {
namespace {

// The configuration's texts in the service manager's form.
struct WideConfig {
  std::u16string binary_path;
  std::vector<std::u16string> dependencies;
  std::u16string account;
  std::u16string display_name;
  std::u16string description;
};

common::IoResult<WideConfig> wide_config(const model::ScmConfig& config) {
  WideConfig wide;
  // Pointer pairs let one loop convert the three single texts into their WideConfig fields. The
  // first text with an embedded NUL or a failed conversion ends the whole conversion.
  for (auto [text, out] : {std::pair{&config.binary_path, &wide.binary_path},
                           std::pair{&config.account, &wide.account},
                           std::pair{&config.display_name, &wide.display_name}}) {
    auto converted = to_wide_value(*text);
    if (!converted) return common::fail(std::move(converted).error());
    *out = std::move(*converted);
  }
  for (const std::string& dependency : config.dependencies) {
    auto converted = to_wide_value(dependency);
    if (!converted) return common::fail(std::move(converted).error());
    wide.dependencies.push_back(std::move(*converted));
  }
  // A missing description becomes the empty text, which change_description then writes.
  auto description = to_wide_value(config.description.value_or(""));
  if (!description) return common::fail(std::move(description).error());
  wide.description = std::move(*description);
  return wide;
}

// Used both to open the service and as the access requested from create_service, so either handle
// allows the configuration change that follows.
constexpr std::uint32_t kApplyAccess = sys::kServiceQueryConfig | sys::kServiceChangeConfig;

}  // namespace

common::IoResult<void> apply_config(sys::ServiceControl& services, const model::ScmConfig& config) {
  const auto numbers = numeric_start_and_error_control(config);
  if (!numbers) return common::fail(numbers.error());
  const auto [start_type, error_control] = *numbers;
  auto wide = wide_config(config);
  if (!wide) return common::fail(std::move(wide).error());

  // The create-service right is requested even when the service exists, because whether it exists
  // is known only after the open.
  auto manager = services.open_manager(sys::kScManagerConnect | sys::kScManagerCreateService);
  if (!manager) return common::fail(std::move(manager).error());
  auto service = open_service(services, *manager, kApplyAccess);
  // Only ERROR_SERVICE_DOES_NOT_EXIST leads to creation; any other open error reaches the failure
  // check unchanged.
  if (!service && sys::win32_code(service.error()) == sys::kErrorServiceDoesNotExist) {
    // The configuration below replaces everything the creation recorded.
    service = services.create_service(
        *manager, std::u16string(kServiceName),
        sys::ServiceCreation{wide->display_name, kApplyAccess, sys::kServiceWin32OwnProcess,
                             start_type, error_control, wide->binary_path, wide->dependencies,
                             wide->account});
  }
  if (!service) return common::fail(std::move(service).error());

  // Every field is set here, so an existing service and a newly created one end with the same
  // configuration.
  sys::ServiceConfigChange change;
  change.service_type = sys::kServiceWin32OwnProcess;
  change.start_type = start_type;
  change.error_control = error_control;
  change.binary_path = wide->binary_path;
  change.dependencies = wide->dependencies;
  change.account = wide->account;
  change.display_name = wide->display_name;
  if (auto changed = services.change_config(*service, change); !changed) {
    return common::fail(std::move(changed).error());
  }
  // The description is written last, in its own call; if that call fails, the rest of the
  // configuration is already written.
  return services.change_description(*service, wide->description);
}

common::IoResult<void> disable_service(sys::ServiceControl& services) {
  auto service = open_service(services, sys::kServiceChangeConfig);
  if (!service) return common::fail(std::move(service).error());
  sys::ServiceConfigChange change;
  // Only the start type is set on the change.
  change.start_type = sys::kServiceDisabled;
  return services.change_config(*service, change);
}

}  // namespace txn::scm
