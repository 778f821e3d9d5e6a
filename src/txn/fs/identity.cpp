/*
 * Accepts an open handle only when its kind and, except for folders, its file id match the
 * expected state. Its final path must then equal the expected path after both lose a leading
 * verbatim prefix and ASCII capitals are folded.
 */
#include "txn/fs/identity.h"

#include "txn/fs/errors.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/fs/wide_path.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {

namespace {

std::u16string_view without_verbatim_prefix(std::u16string_view path) {
  return is_verbatim(path) ? path.substr(4) : path;
}

char16_t fold_ascii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

bool final_path_matches(std::u16string_view final_path, std::u16string_view expected_path) {
  const std::u16string_view a = without_verbatim_prefix(final_path);
  const std::u16string_view b = without_verbatim_prefix(expected_path);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

common::IoResult<void> verify_handle_identity(sys::FileSystem& fs, const sys::FileHandle& handle,
                                              const EntryState& expected,
                                              std::u16string_view expected_path) {
  // An expected missing entry can never match an open handle, so it fails before any query.
  if (expected.kind == EntryKind::missing) return common::fail(foreign_identity_error());
  auto actual = entry_state_of_handle(fs, handle);
  if (!actual) return common::fail(std::move(actual).error());
  if (actual->kind != expected.kind) return common::fail(foreign_identity_error());
  if (expected.kind != EntryKind::directory && actual->id != expected.id) {
    return common::fail(foreign_identity_error());
  }
  auto final_path = fs.final_path(handle);
  if (!final_path) {
    // A final path too long for the buffer becomes its own invalid-data error instead of the raw
    // Win32 code.
    if (sys::win32_code(final_path.error()) == sys::kErrorInsufficientBuffer) {
      return common::fail(common::io_error(common::IoErrorKind::invalid_data, kFinalPathTooLong));
    }
    return common::fail(std::move(final_path).error());
  }
  // The expected path is checked for an embedded NUL only after the handle queries, so a kind or
  // id mismatch is reported first.
  if (auto checked = check_wide_path(expected_path); !checked) {
    return common::fail(checked.error());
  }
  if (!final_path_matches(*final_path, expected_path)) {
    return common::fail(foreign_identity_error());
  }
  return {};
}

}  // namespace txn::fs
