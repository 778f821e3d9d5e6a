#pragma once
// Deleting "zelvor_service". The service manager keeps a deleted service until its last handle
// closes: the deletion is then recorded but pending.

#include "common/io_error.h"
#include "txn/sys/service_control.h"

namespace txn::scm {

enum class Deletion {
  gone,     // the service no longer exists
  pending,  // marked for delete; it goes when every handle to it is closed
};

// A missing service is gone; ERROR_SERVICE_MARKED_FOR_DELETE (1072), at the open or at the
// delete, is pending; after a successful delete the service is opened again to tell which.
common::IoResult<Deletion> delete_service(sys::ServiceControl& services);

}  // namespace txn::scm
