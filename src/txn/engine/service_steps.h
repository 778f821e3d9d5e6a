#pragma once
// The engine's steps with the service: start it and prove that it answers on the managed pipe,
// put it back into a given configuration (or remove it), and read its configuration only while
// it is not in the middle of a change (or, for a rollback, once the change is over). They are
// the only places where the engine's thread waits for the service, and every wait is bounded.

#include <chrono>
#include <optional>

#include "common/io_error.h"
#include "txn/model/journal.h"
#include "txn/model/scm_config.h"
#include "txn/scm/service_query.h"
#include "txn/sys/system.h"

namespace txn::engine {

inline constexpr std::chrono::seconds kVerifyBudget{8};
inline constexpr std::chrono::seconds kRunningWait{30};
// How long a rollback waits for a service in the middle of a change: as long as for a stop.
inline constexpr std::chrono::seconds kSettleWait = kRunningWait;

// Starts the service (a running one counts as started; a failed start is returned unchanged and
// nothing else happens), then verifies it within 8 seconds against the service executable at
// `service_exe` (the root's "resources\zelvor-service.exe").
common::IoResult<void> start_and_verify_service(sys::System& system, const sys::Path& service_exe);

// With a configuration: applies it (creating the service if needed). Without: deletes the
// service, and a deletion that is still pending fails with ERROR_SERVICE_MARKED_FOR_DELETE
// (1072). Then, only when asked to and step one succeeded, starts the service and waits up to
// 30 seconds for it to run.
common::IoResult<void> ensure_service(sys::System& system,
                                      const std::optional<model::ScmConfig>& config, bool start);

// Puts the service back as the journal recorded it before the transaction (ensure_service with
// its previous configuration and run state). A service found stopped is changed, started or
// deleted only once its configuration shows it the install's own (check_configured_as_own); one
// that does not is left as found, which is success only when putting it back would change
// nothing, and otherwise fails with that check's "service_identity_rejected".
common::IoResult<void> put_service_back(sys::System& system, const model::Journal& journal);

// None when the service is not installed; its configuration when it is stopped or running; the
// error "service state is changing" (kind other) for any pending or paused state.
common::IoResult<std::optional<scm::InstalledService>> query_service_stable(sys::System& system);

// As query_service_stable, but a service in the middle of a change is read again, at most every
// 100 ms, until it is stopped, running or gone; still changing after 30 seconds, it fails with
// "service state is changing" as above. For the rollback: the service it meets stopping or
// starting is mostly the run's own doing (a stop that outlasted the fence, a start whose
// verification failed), and refusing at once would leave it disabled or running the new files.
common::IoResult<std::optional<scm::InstalledService>> query_service_settled(sys::System& system);

}  // namespace txn::engine
