#pragma once
// The command "--remove": uninstalls the service and everything under the install root as one
// journaled transaction, run from a stage folder beside the root. It proves that the root is the
// registered install, records a remove journal ("planned"), stops and deletes the service, and
// hands over to the removal stages. A failure before the service is deleted abandons the removal:
// the service is put back as it was and the journal ends "aborted" (refused, 11). After the
// deletion there is no way back: a failure leaves the removal incomplete (32) for "--recover".

#include "txn/model/diagnostics_record.h"
#include "txn/sys/file_system.h"
#include "txn/sys/system.h"

namespace txn::engine {

// The run's record: removed (30), removed_reboot_pending (31), remove_incomplete (32), refused
// (11) or recovery_pending (20).
model::DiagnosticsRecord run_remove(sys::System& system, const sys::Path& root,
                                    const sys::Path& exe_dir, bool purge_session_vault);

}  // namespace txn::engine
