/*
 * Reads the service through sys::ServiceControl and turns the raw records into model values using
 * the config_mapping functions. query_config chains the steps: it opens with query rights, reads
 * and maps the configuration record, adds the description, then reads and classifies the run
 * state. The first failure ends the chain. query_description and query_status work on a handle the
 * caller already holds.
 */
#include "txn/scm/service_query.h"

#include "txn/sys/win32_error.h"

namespace txn::scm {

common::IoResult<sys::ServiceHandle> open_service(sys::ServiceControl& services,
                                                  const sys::ServiceHandle& manager,
                                                  std::uint32_t access) {
  return services.open_service(manager, std::u16string(kServiceName), access);
}

common::IoResult<sys::ServiceHandle> open_service(sys::ServiceControl& services,
                                                  std::uint32_t access) {
  // The manager handle is local to this call; only the service handle is returned.
  auto manager = services.open_manager(sys::kScManagerConnect);
  if (!manager) return common::fail(std::move(manager).error());
  return open_service(services, *manager, access);
}

common::IoResult<std::optional<InstalledService>> query_config(sys::ServiceControl& services) {
  auto service = open_service(services, sys::kServiceQueryStatus | sys::kServiceQueryConfig);
  if (!service) {
    // Not being installed is the only error turned into an empty result; every other open error is
    // passed on.
    if (sys::win32_code(service.error()) == sys::kErrorServiceDoesNotExist) {
      return std::optional<InstalledService>();
    }
    return common::fail(std::move(service).error());
  }
  auto record = services.query_config(*service);
  if (!record) return common::fail(std::move(record).error());
  auto config = config_from_record(*record);
  if (!config) return common::fail(std::move(config).error());
  // The description needs its own query because config_from_record leaves it unset.
  auto description = query_description(services, *service);
  if (!description) return common::fail(std::move(description).error());
  config->description = std::move(*description);

  auto status = services.query_status(*service);
  if (!status) return common::fail(std::move(status).error());
  // A state outside the accepted range fails the whole query, not just the state.
  auto state = run_state_of(*status);
  if (!state) return common::fail(std::move(state).error());
  return std::optional<InstalledService>(InstalledService{std::move(*config), *state});
}

common::IoResult<std::optional<std::string>> query_description(sys::ServiceControl& services,
                                                               const sys::ServiceHandle& service) {
  auto stored = services.query_description(service);
  if (!stored) return common::fail(std::move(stored).error());
  return description_from(*stored);
}

common::IoResult<sys::ServiceStatusRecord> query_status(sys::ServiceControl& services,
                                                        const sys::ServiceHandle& service) {
  auto status = services.query_status(service);
  if (!status) return common::fail(std::move(status).error());
  // Unlike run_state_of, this returns the raw record, so callers can compare exact states such as
  // stop pending.
  if (auto valid = check_status(*status); !valid) return common::fail(std::move(valid).error());
  return *status;
}

}  // namespace txn::scm
