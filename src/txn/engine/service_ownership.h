#pragma once
// Whether a service found stopped may be acted on: changed, started or deleted. A stopped service
// has no process to prove, and its image may be the very program the transaction placed, which
// the whole proof refuses when other accounts may change it (that is what stopped the new service
// in the first place). So a stopped service counts as the install's own by its configuration
// alone: its own process, the account LocalSystem (any letter case), and the image path the
// transaction recorded (the service as it was before) or configured (the desired one for the root
// the journal recorded, as that transaction wrote it), the same path in the same form as Windows
// compares them, letter case aside. A recovery typed with the root in other letters thus meets
// the service its transaction configured. A service changed by hand since (another account,
// another program, its path bare where it was quoted) is left as found, so that an administrator
// can set it back; "--repair" exists for that and does not ask.

#include "common/io_error.h"
#include "txn/model/journal.h"
#include "txn/model/scm_config.h"

namespace txn::engine {

// Success, or "service_identity_rejected" (permission denied), the error of every refused proof.
common::IoResult<void> check_configured_as_own(const model::ScmConfig& config,
                                               const model::Journal& journal);

}  // namespace txn::engine
