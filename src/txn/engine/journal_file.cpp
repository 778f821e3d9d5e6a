/*
 * Keeps a stage's journal on disk. append_mark_and_save pushes a mark onto the context's journal,
 * serializes the whole journal and writes it durably to stage\journal\txn.json; on any failure it
 * pops the mark, so memory matches disk. read_journal_file reads that file capped at
 * kJournalSizeLimit, treating not found as no file, and journal_unfinished judges it.
 * journal_leaves_room measures a serialized journal against the limit.
 */
#include "txn/engine/journal_file.h"

#include "txn/engine/crash_point.h"

#include "common/utf16.h"
#include "txn/fs/directories.h"
#include "txn/fs/durable_write.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/model/journal_json.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {

namespace {

common::IoError other(std::string_view text) {
  return common::io_error(common::IoErrorKind::other, text);
}

}  // namespace

sys::Path journal_file_path(std::u16string_view stage) {
  return fs::join_path(fs::join_path(stage, kJournalFolderName), kJournalFileName);
}

common::IoResult<void> append_mark_and_save(sys::FileSystem& fs, RunContext& context,
                                            model::JournalMark mark, std::uint64_t limit) {
  if (!context.journal) return common::fail(other("missing journal"));
  model::Journal& journal = *context.journal;
  // The mark is pushed before serializing because write_journal writes the whole journal;
  // take_back undoes the push on every failure path below.
  journal.marks.push_back(mark);
  const auto take_back = [&](common::IoError error) -> common::IoResult<void> {
    journal.marks.pop_back();
    return common::fail(std::move(error));
  };
  auto text = model::write_journal(journal);
  if (!text) return take_back(other("invalid journal"));
  // Written, it could never be read back.
  if (text->size() > limit) return take_back(other("journal too large"));
  // The folder is created on each call, so the first mark of a fresh stage can be written.
  if (auto made = fs::create_directories(fs, fs::join_path(context.stage, kJournalFolderName));
      !made) {
    return take_back(std::move(made).error());
  }
  if (auto written =
          fs::write_file_durably(fs, journal_file_path(context.stage), fs::as_bytes(*text));
      !written) {
    return take_back(std::move(written).error());
  }
#if defined(ZELVOR_CRASH_POINTS)
  // The root's id is not part of the name: a test arms the point before the id exists.
  crash_point(mark.kind == model::MarkKind::root_created ? std::string("mark:root_created")
                                                         : "mark:" + model::mark_text(mark));
#endif
  return {};
}

bool journal_leaves_room(const model::Journal& journal, std::uint64_t limit) {
  auto text = model::write_journal(journal);
  if (!text) return true;
  // The first test guards the unsigned subtraction. With the defaults (256 MiB limit, 64 KiB
  // room), the text may reach at most 256 MiB minus 64 KiB.
  return limit >= kJournalMarkRoom && text->size() <= limit - kJournalMarkRoom;
}

common::IoResult<std::optional<std::string>> read_journal_file(sys::FileSystem& fs,
                                                               std::u16string_view folder) {
  using Bytes = std::optional<std::string>;
  // The file is opened read-only with read sharing and without following reparse points; a
  // not-found code is the only failure that becomes "no file".
  auto file = fs.create_file(journal_file_path(folder), sys::kGenericRead, sys::kShareRead,
                             sys::kOpenExisting, sys::kNoFollow);
  if (!file) {
    const auto code = sys::win32_code(file.error());
    if (code && sys::is_not_found(*code)) return Bytes{};
    return common::fail(std::move(file).error());
  }
  auto bytes = fs.read_all(*file, kJournalSizeLimit);
  if (!bytes) return common::fail(std::move(bytes).error());
  return Bytes{std::string(bytes->begin(), bytes->end())};
}

bool journal_unfinished(sys::FileSystem& fs, std::u16string_view folder) {
  auto bytes = read_journal_file(fs, folder);
  if (!bytes) return true;
  if (!bytes->has_value()) return false;
  // Invalid UTF-8 counts as unfinished before any parsing is tried.
  if (!common::is_valid_utf8(**bytes)) return true;
  auto journal = model::read_journal(**bytes);
  return !journal || !model::is_finished(*journal);
}

}  // namespace txn::engine
