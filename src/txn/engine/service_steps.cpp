/*
 * Drives the service through the scm layer: start and verify, apply or delete and then optionally
 * start, restore from the journal, and read its state. put_service_back guards ensure_service with
 * the ownership check. The two query functions differ only in whether a changing state fails at
 * once or is polled until the settle deadline.
 */
#include "txn/engine/service_steps.h"

#include "txn/engine/service_ownership.h"
#include "txn/scm/service_config.h"
#include "txn/scm/service_delete.h"
#include "txn/scm/service_run.h"
#include "txn/sys/service_verifier.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

namespace {

common::IoError state_changing() {
  return common::io_error(common::IoErrorKind::other, "service state is changing");
}

}  // namespace

common::IoResult<void> start_and_verify_service(sys::System& system, const sys::Path& service_exe) {
  // A failed start returns before verification, so the verifier only ever sees a service whose
  // start call succeeded.
  if (auto started = scm::start_service(system.services); !started) return started;
  return system.service_verifier.verify_started_service(service_exe, kVerifyBudget);
}

common::IoResult<void> ensure_service(sys::System& system,
                                      const std::optional<model::ScmConfig>& config, bool start) {
  if (config) {
    if (auto applied = scm::apply_config(system.services, *config); !applied) return applied;
  } else {
    auto deleted = scm::delete_service(system.services);
    // The error is moved out by hand because the deletion result carries a Deletion value, not
    // void.
    if (!deleted) return common::fail(std::move(deleted).error());
    // A deletion that is still pending counts as a failure, so no start is attempted on a service
    // that is marked for delete.
    if (*deleted == scm::Deletion::pending) {
      return common::fail(sys::win32_error(sys::kErrorServiceMarkedForDelete));
    }
  }
  if (!start) return {};
  if (auto started = scm::start_service(system.services); !started) return started;
  return scm::wait_running(system.services, system.clock, kRunningWait);
}

common::IoResult<void> put_service_back(sys::System& system, const model::Journal& journal) {
  auto found = scm::query_config(system.services);
  if (!found) return common::fail(std::move(found).error());
  // Only a stopped service needs the configuration check; a running or changing service, or none
  // at all, goes straight to ensure_service.
  if (*found && (*found)->state == scm::ServiceRunState::stopped) {
    if (auto own = check_configured_as_own((*found)->config, journal); !own) {
      // Left as found, which is putting it back when it stood so before the transaction.
      if (journal.scm_before == (*found)->config && !journal.service_running_before) return {};
      return own;
    }
  }
  return ensure_service(system, journal.scm_before, journal.service_running_before);
}

common::IoResult<std::optional<scm::InstalledService>> query_service_stable(sys::System& system) {
  auto installed = scm::query_config(system.services);
  if (!installed || !*installed) return installed;
  if ((*installed)->state == scm::ServiceRunState::other) return common::fail(state_changing());
  return installed;
}

common::IoResult<std::optional<scm::InstalledService>> query_service_settled(sys::System& system) {
  // The deadline is fixed once before the loop, so the total wait stays within kSettleWait however
  // many polls run.
  const auto deadline = system.clock.now() + kSettleWait;
  for (;;) {
    auto installed = scm::query_config(system.services);
    if (!installed || !*installed || (*installed)->state != scm::ServiceRunState::other) {
      return installed;
    }
    if (!scm::pause_before_next_poll(system.clock, deadline)) return common::fail(state_changing());
  }
}

}  // namespace txn::engine
