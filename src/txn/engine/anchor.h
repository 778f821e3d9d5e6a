#pragma once
// The identity of a folder as the journal pins it: its path as the engine names it, the serial of
// its volume and its file id, read from an open that does not follow a reparse point. A folder
// that does not exist yet (the root before an apply creates it) is pinned by its volume alone,
// read from another path on that volume (its parent).

#include "common/io_error.h"
#include "txn/model/journal.h"
#include "txn/sys/file_system.h"

namespace txn::engine {

// With with_id, path is opened and its id kept; without, open_path is opened and only its volume
// serial read. Fails with "invalid path" (invalid data) when the path is not valid UTF-16 text,
// or the Windows error of the open or the query.
common::IoResult<model::Anchor> anchor_of(sys::FileSystem& fs, const sys::Path& path, bool with_id,
                                          const sys::Path& open_path);

}  // namespace txn::engine
