#pragma once
// The journal file of a stage folder, "journal\txn.json": the one way a progress mark is
// recorded (memory and disk hold the same marks after every call, whether it succeeds or fails),
// and the reading with which older stage folders and the end of a run tell a finished
// transaction from an unfinished one.

#include <cstdint>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "txn/engine/run_context.h"
#include "txn/model/journal.h"
#include "txn/sys/file_system.h"

namespace txn::engine {

inline constexpr std::u16string_view kJournalFolderName = u"journal";
inline constexpr std::u16string_view kJournalFileName = u"txn.json";

// The largest journal file that is read back, and so the largest that is written: far beyond the
// journal of any real payload. A journal the readers refuse would block every later run.
inline constexpr std::uint64_t kJournalSizeLimit = 256ull << 20;
// Kept free below the limit when a transaction is planned, for every mark that it and its
// recoveries append later (a few dozen bytes each; every "--recover" that rolls back adds one).
inline constexpr std::uint64_t kJournalMarkRoom = 64ull << 10;

// <stage>\journal\txn.json.
sys::Path journal_file_path(std::u16string_view stage);

// Appends the mark and writes the whole journal durably. On failure the mark is taken off again:
// "missing journal", "invalid journal" or "journal too large" (over `limit`; kind other), or the
// error of making the journal folder or of the write.
common::IoResult<void> append_mark_and_save(sys::FileSystem& fs, RunContext& context,
                                            model::JournalMark mark,
                                            std::uint64_t limit = kJournalSizeLimit);

// Whether the journal, written as it is now, leaves kJournalMarkRoom free below `limit`. A
// journal that cannot be written at all is not judged here: its first mark's write refuses it.
bool journal_leaves_room(const model::Journal& journal, std::uint64_t limit = kJournalSizeLimit);

// The bytes of <folder>\journal\txn.json, none when it does not exist (2 or 3); a file that
// cannot be opened or read, or is larger than any journal, is an error.
common::IoResult<std::optional<std::string>> read_journal_file(sys::FileSystem& fs,
                                                               std::u16string_view folder);

// Whether the folder's journal is unfinished; doubt counts as unfinished (an unreadable or
// corrupt file), a missing file as finished.
bool journal_unfinished(sys::FileSystem& fs, std::u16string_view folder);

}  // namespace txn::engine
