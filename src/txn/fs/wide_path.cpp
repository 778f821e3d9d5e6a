/*
 * Checks path text for zero units before it reaches a system call. to_wide_path runs the same
 * check and then copies the text with one terminating NUL, so "ab" becomes three units.
 */
#include "txn/fs/wide_path.h"

#include "txn/fs/errors.h"

namespace txn::fs {

common::IoResult<void> check_wide_path(std::u16string_view path) {
  if (path.find(u'\0') != std::u16string_view::npos) {
    return common::fail(common::io_error(common::IoErrorKind::invalid_input, kEmbeddedNul));
  }
  return {};
}

common::IoResult<std::u16string> to_wide_path(std::u16string_view path) {
  if (auto checked = check_wide_path(path); !checked) return common::fail(checked.error());
  std::u16string out(path);
  out.push_back(u'\0');
  return out;
}

}  // namespace txn::fs
