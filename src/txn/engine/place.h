#pragma once
// The place stage of an apply: the journal's operations carried out one after the other, every
// installed entry that an operation replaces or retires kept in the stage's "rollback" folder
// (a hard link for a replaced file, the entry itself for a retired one), every payload item moved
// from the stage's "payload" folder into the root. Each move goes through a handle whose kind,
// file id and final path were checked just before, so an entry swapped in by another process is
// refused as foreign instead of being moved.
//
// Each operation decides from the entries as they are now and accepts what a completed step
// leaves, so placing again after an interruption finishes the work: the journal gains no mark
// per operation, the entries themselves record how far placing went.
//
// Crash points: "place:backup_linked" (a replaced file linked into "rollback", its payload not
// yet moved), "place:moved_into_place" (a replace's or add's payload item in the root),
// "place:moved_to_rollback" (a retired entry in "rollback"), "place:folder_made" (a planned
// folder made) and "place:all_placed" (every operation carried out, the service not yet
// configured).

#include <chrono>

#include "common/io_error.h"
#include "common/result.h"
#include "txn/engine/run_context.h"
#include "txn/fs/entry_state.h"
#include "txn/model/fault.h"
#include "txn/sys/system.h"

namespace txn::engine {

// One budget for the whole stage, shared by all its operations.
inline constexpr std::chrono::seconds kPlaceBudget{30};

// Moves the entry at `source` to `target` through a handle (DELETE | FILE_READ_ATTRIBUTES, every
// share, no-follow) checked to be `expected` at `source`. Fails with the open's Windows error,
// the identity check's error or the rename's error.
common::IoResult<void> move_verified(sys::FileSystem& fs, const sys::Path& source,
                                     const sys::Path& target, const fs::EntryState& expected,
                                     bool replace);

// Writes the mark "placing" and carries out the journal's operations in order. An operation
// blocked by another process past the budget records the file's holders in the context and
// fails with place/sharing_violation; any other failure is place/foreign_identity (both with the
// operation's relative path). Nothing done is reversed here: the caller rolls back.
common::Result<void, model::EngineFault> place(sys::System& system, RunContext& context);

}  // namespace txn::engine
