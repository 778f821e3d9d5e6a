/*
 * Writes the run's diagnostics record durably, then the stage's pointer file that names it.
 * write_record_file checks the txid and the folder's owner, resolves the folder to its final path
 * and writes through a temporary file; any failure yields no path. write_diagnostics turns that
 * path, or its absence, into the pointer line.
 */
#include "txn/engine/diagnostics.h"

#include "common/utf16.h"
#include "txn/fs/durable_write.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/fs/trusted_owner.h"
#include "txn/model/journal.h"

namespace txn::engine {

namespace {

sys::Path ascii_to_path(std::string_view text) {
  // Widens each byte unchanged, which gives the right path only for ASCII text such as a txid or
  // command text.
  return sys::Path(text.begin(), text.end());
}

// The record's full path when it was written, none otherwise.
std::optional<sys::Path> write_record_file(sys::FileSystem& fs, const sys::Path& diagnostics_dir,
                                           const model::DiagnosticsRecord& record,
                                           std::u16string_view temporary_tag) {
  // kNoTxid passes as it is; any other txid must pass is_txid, because it becomes part of the file
  // name.
  if (record.txid != model::kNoTxid && !model::is_txid(record.txid)) return std::nullopt;
  if (!fs::check_trusted_directory_owner(fs, diagnostics_dir)) return std::nullopt;
  sys::Path folder;
  {
    // The record's path is built from the final path of the folder opened without following links,
    // not from the path handed in.
    auto handle = fs::open_no_follow(fs, diagnostics_dir, sys::kFileReadAttributes);
    if (!handle) return std::nullopt;
    auto final_path = fs.final_path(*handle);
    if (!final_path) return std::nullopt;
    folder = std::move(*final_path);
  }
  const sys::Path path = fs::join_path(folder, record_file_name(record));
  sys::Path temporary = path;
  // With tag "a1" the record X.json is written through X.json.a1.tmp; without a tag it goes
  // through X.json.tmp.
  if (!temporary_tag.empty()) temporary.append(u".").append(temporary_tag);
  temporary.append(u".tmp");
  const std::string text = model::write_record(record);
  if (!fs::write_file_durably_via(fs, path, temporary, fs::as_bytes(text))) return std::nullopt;
  return path;
}

}  // namespace

sys::Path record_file_name(const model::DiagnosticsRecord& record) {
  return u"engine-" + ascii_to_path(record.txid) + u"-" +
         ascii_to_path(model::command_text(record.command)) + u".json";
}

void write_diagnostics(sys::FileSystem& fs, const std::optional<sys::Path>& stage,
                       const sys::Path& diagnostics_dir, const model::DiagnosticsRecord& record,
                       std::u16string_view temporary_tag) {
  const auto written = write_record_file(fs, diagnostics_dir, record, temporary_tag);
  // The record is written even without a stage; only the pointer file needs one.
  if (!stage) return;
  std::string pointer(kUnavailable);
  if (written) {
    const std::u16string_view path = *written;
    // A verbatim path loses its four-character "\\?\" prefix in the pointer, and invalid UTF-16 is
    // replaced.
    pointer = common::utf16_to_utf8_lossy(fs::is_verbatim(path) ? path.substr(4) : path);
  }
  pointer.push_back('\n');
  // A failure here leaves the previous pointer file as it was; nothing more can be done.
  (void)fs::write_file_durably(fs, fs::join_path(*stage, kDiagPointerName), fs::as_bytes(pointer));
}

}  // namespace txn::engine
