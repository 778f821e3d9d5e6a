#pragma once
// Reading "zelvor_service" from the service control manager: its configuration with its run
// state, its description, its status. Every call opens its own handles and closes them before
// it returns.

#include <optional>
#include <string>

#include "common/io_error.h"
#include "txn/model/scm_config.h"
#include "txn/scm/config_mapping.h"
#include "txn/sys/service_control.h"

namespace txn::scm {

struct InstalledService {
  model::ScmConfig config;
  ServiceRunState state = ServiceRunState::stopped;
};

// OpenServiceW of "zelvor_service" with the given access; a service that is not installed fails
// with ERROR_SERVICE_DOES_NOT_EXIST (1060) like any other failure of the call.
common::IoResult<sys::ServiceHandle> open_service(sys::ServiceControl& services,
                                                  const sys::ServiceHandle& manager,
                                                  std::uint32_t access);

// Opens the service manager (connect) and then the service.
common::IoResult<sys::ServiceHandle> open_service(sys::ServiceControl& services,
                                                  std::uint32_t access);

// None when the service is not installed.
common::IoResult<std::optional<InstalledService>> query_config(sys::ServiceControl& services);

// The description of an open service; none when it has none or an empty one.
common::IoResult<std::optional<std::string>> query_description(sys::ServiceControl& services,
                                                               const sys::ServiceHandle& service);

// The status of an open service, its current state checked to lie within 1 to 7.
common::IoResult<sys::ServiceStatusRecord> query_status(sys::ServiceControl& services,
                                                        const sys::ServiceHandle& service);

}  // namespace txn::scm
