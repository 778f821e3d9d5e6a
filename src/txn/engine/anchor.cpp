/*
 * Builds a journal Anchor from the UTF-8 text of a path, the volume serial of an open that does
 * not follow reparse points, and, with with_id, that open's file id.
 */
#include "txn/engine/anchor.h"

#include "common/utf16.h"
#include "txn/fs/stat.h"

namespace txn::engine {

common::IoResult<model::Anchor> anchor_of(sys::FileSystem& fs, const sys::Path& path, bool with_id,
                                          const sys::Path& open_path) {
  auto text = common::utf16_to_utf8(path);
  if (!text) {
    return common::fail(common::io_error(common::IoErrorKind::invalid_data, "invalid path"));
  }
  // Without with_id, open_path is opened instead, since path itself may not exist yet; only its
  // volume serial is used.
  auto handle = fs::open_no_follow(fs, with_id ? path : open_path, sys::kFileReadAttributes);
  if (!handle) return common::fail(std::move(handle).error());
  auto info = fs.file_id_info(*handle);
  if (!info) return common::fail(std::move(info).error());
  model::Anchor anchor{std::move(*text), info->volume_serial, std::nullopt};
  // Without with_id, file_id stays nullopt, because the object that was opened is not path itself.
  if (with_id) anchor.file_id = fs::FileId::from_bytes(info->id);
  return anchor;
}

}  // namespace txn::engine
