/*
 * Deletes the service and reports whether it is already gone or only marked for delete. The
 * service handle lives in an inner block, so it is closed before the second open checks whether
 * the service still exists.
 */
#include "txn/scm/service_delete.h"

#include "txn/scm/service_query.h"
#include "txn/sys/win32_error.h"

namespace txn::scm {

common::IoResult<Deletion> delete_service(sys::ServiceControl& services) {
  auto manager = services.open_manager(sys::kScManagerConnect);
  if (!manager) return common::fail(std::move(manager).error());
  {
    auto service = open_service(services, *manager, sys::kDelete);
    if (!service) {
      const auto code = sys::win32_code(service.error());
      if (code == sys::kErrorServiceMarkedForDelete) return Deletion::pending;
      if (code == sys::kErrorServiceDoesNotExist) return Deletion::gone;
      return common::fail(std::move(service).error());
    }
    if (auto deleted = services.delete_service(*service); !deleted) {
      if (sys::win32_code(deleted.error()) == sys::kErrorServiceMarkedForDelete) {
        return Deletion::pending;
      }
      return common::fail(std::move(deleted).error());
    }
  }
  // Our own handle is closed now; the service stays only while another one is open.
  auto again = open_service(services, *manager, sys::kServiceQueryStatus);
  // Any other outcome leaves the deletion pending, whether that is a successful open or a
  // different error.
  if (!again && sys::win32_code(again.error()) == sys::kErrorServiceDoesNotExist) {
    return Deletion::gone;
  }
  return Deletion::pending;
}

}  // namespace txn::scm
