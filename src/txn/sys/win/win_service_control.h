/*
 * Declares WinServiceControl. open_manager yields the manager handle that open_service and
 * create_service need; those yield the service handles taken by the query, change, start,
 * control_stop and delete_service methods. Every handle is a ServiceHandle bound to this object.
 * prove_installed_service takes a binary path rather than a handle.
 */
#pragma once
// The service control manager through Win32: one call per method, the buffers the system fills
// checked before any pointer in them is followed, every failure the call's Windows error.

#include "txn/sys/service_control.h"

namespace txn::sys {

class WinServiceControl final : public ServiceControl {
 public:
  common::IoResult<ServiceHandle> open_manager(std::uint32_t access) override;
  common::IoResult<ServiceHandle> open_service(const ServiceHandle& manager,
                                               const std::u16string& name,
                                               std::uint32_t access) override;
  common::IoResult<ServiceHandle> create_service(const ServiceHandle& manager,
                                                 const std::u16string& name,
                                                 const ServiceCreation& creation) override;
  common::IoResult<ServiceConfigRecord> query_config(const ServiceHandle& service) override;
  common::IoResult<std::optional<std::u16string>> query_description(
      const ServiceHandle& service) override;
  common::IoResult<ServiceStatusRecord> query_status(const ServiceHandle& service) override;
  common::IoResult<void> change_config(const ServiceHandle& service,
                                       const ServiceConfigChange& change) override;
  common::IoResult<void> change_description(const ServiceHandle& service,
                                            const std::u16string& description) override;
  common::IoResult<void> start(const ServiceHandle& service) override;
  common::IoResult<void> control_stop(const ServiceHandle& service) override;
  common::IoResult<void> delete_service(const ServiceHandle& service) override;
  common::IoResult<std::unique_ptr<ServiceProof>> prove_installed_service(
      const Path& binary_path) override;

 protected:
  // Releases a manager or service handle with CloseServiceHandle.
  void close(std::uintptr_t value) override;
};

}  // namespace txn::sys
