#pragma once
// Writing the configuration of "zelvor_service": the whole configuration at once (the service is
// created first when it does not exist), or only its start type set to disabled.

#include "common/io_error.h"
#include "txn/model/scm_config.h"
#include "txn/sys/service_control.h"

namespace txn::scm {

// Afterwards the service exists with exactly this configuration, description included (none is
// written as the empty text, which clears it). The coded fields are checked before the service
// manager is opened. A failure leaves what the last successful call left, also a service just
// created; the engine's rollback undoes that.
common::IoResult<void> apply_config(sys::ServiceControl& services, const model::ScmConfig& config);

// Start type SERVICE_DISABLED, everything else unchanged. A missing service fails with
// ERROR_SERVICE_DOES_NOT_EXIST.
common::IoResult<void> disable_service(sys::ServiceControl& services);

}  // namespace txn::scm
