#pragma once
// The command "--recover": brings to an end the transaction whose journal an interrupted apply or
// removal left in this stage folder. It reads the journal strictly and decides once, from its
// kind and marks, the service as it is now and the identity of the install root, what the
// transaction still needs: nothing, a rollback (an apply cut before its commit mark), a check of
// the placement and the service followed by finalize (cut after the commit mark), finalize again
// (cut while finalizing), the abandonment of a removal that never deleted the service, or the
// rest of a removal that did. It never plans anew and never places payload.
//
// A journal that cannot be read or trusted, or that belongs to another stage, changes nothing:
// recovery_pending (20), or recovery_unsupported (21) for a journal of another format; a root
// given that is not the one the journal pinned is refused (11) before anything is touched. A
// stage without a journal, or with a finished one, has nothing to recover (15).
//
// Crash points of its own (those of the stages it runs are listed with them):
// "recover:empty_root_removed" (the empty root deleted, the journal not closed yet) and
// "recover:service_restored" (an abandoned removal's service put back, "aborted" not written yet).

#include <cstdint>
#include <span>

#include "txn/engine/op_paths.h"
#include "txn/model/diagnostics_record.h"
#include "txn/model/journal.h"
#include "txn/sys/file_system.h"
#include "txn/sys/system.h"

namespace txn::engine {

// What the service control manager says about the service now.
enum class ServicePresence : std::uint8_t {
  not_installed,
  installed,
  deletion_pending,  // the query failed with ERROR_SERVICE_MARKED_FOR_DELETE
};

// The install root now, against the identity the journal recorded (the root anchor's file id,
// else the id of the mark root_created).
enum class RootCheck : std::uint8_t {
  matches,            // a folder with the recorded id
  missing,            // absent
  foreign,            // not a folder, or a folder with another id
  empty_unknown,      // a folder, no id recorded, empty
  not_empty_unknown,  // a folder, no id recorded, not empty
};

enum class RecoverAction : std::uint8_t {
  already_finished,
  root_mismatch,
  remove_empty_root,
  refinalize,
  check_and_finalize,
  roll_back,
  abort_removal,
  continue_removal,
};

// The first rule that applies: a finished journal needs nothing; a removal goes on once the
// service is no longer installed or its deletion is marked, and is abandoned otherwise; an apply
// whose root is gone or replaced is only closed, one whose root matches is finalized again (mark
// finalizing), checked and finalized (mark committed) or rolled back, and an empty root it made
// before recording the root's id is removed.
RecoverAction recover_action(const model::Journal& journal, ServicePresence presence,
                             RootCheck root);

// Whether every operation shows the state it leaves behind, its states found at the position of
// its seq: replace and add a file with the new id in the root, retire the retired entry in
// "rollback", mkdir a folder in the root.
bool placement_complete(std::span<const model::Op> ops, std::span<const OpStates> states);

// root and exe_dir as the entry made them absolute. Refused (11) with no record written when the
// run cannot place itself (no context, a stage beside another folder, not the stage's own
// installer, a stage or root of an untrusted owner); otherwise the record has been written.
model::DiagnosticsRecord run_recover(sys::System& system, const sys::Path& root,
                                     const sys::Path& exe_dir);

}  // namespace txn::engine
