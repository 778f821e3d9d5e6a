#pragma once
// The journal file of a stage folder, "journal\txn.json": the one way a progress mark is
// recorded (memory and disk hold the same marks after every call, whether it succeeds or fails),
// and the reading with which older stage folders and the end of a run tell a finished
// transaction from an unfinished one.

#include <optional>
#include <string>

#include "common/io_error.h"
#include "txn/engine/run_context.h"
#include "txn/model/journal.h"
#include "txn/sys/file_system.h"

namespace txn::engine {

inline constexpr std::u16string_view kJournalFolderName = u"journal";
inline constexpr std::u16string_view kJournalFileName = u"txn.json";

// <stage>\journal\txn.json.
sys::Path journal_file_path(std::u16string_view stage);

// Appends the mark and writes the whole journal durably. On failure the mark is taken off again:
// "missing journal" or "invalid journal" (kind other), or the error of making the journal folder
// or of the write.
common::IoResult<void> append_mark_and_save(sys::FileSystem& fs, RunContext& context,
                                            model::JournalMark mark);

// The bytes of <folder>\journal\txn.json, none when it does not exist (2 or 3); a file that
// cannot be opened or read, or is larger than any journal, is an error.
common::IoResult<std::optional<std::string>> read_journal_file(sys::FileSystem& fs,
                                                               std::u16string_view folder);

// Whether the folder's journal is unfinished; doubt counts as unfinished (an unreadable or
// corrupt file), a missing file as finished.
bool journal_unfinished(sys::FileSystem& fs, std::u16string_view folder);

}  // namespace txn::engine
