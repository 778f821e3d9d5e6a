/*
 * Opens entries without following reparse points and reads their kind and file id. Every open goes
 * through open_checked, which refuses a path holding a NUL unit before calling create_file with
 * OPEN_EXISTING and the no-follow flag. stat_no_follow turns a not-found failure into Missing and
 * hands the handle to entry_state_of_handle, which queries the file id and then the attributes.
 * stat_relative repeats stat_no_follow one component at a time below a base folder.
 */
#include "txn/fs/stat.h"

#include "txn/fs/errors.h"
#include "txn/fs/path_components.h"
#include "txn/fs/wide_path.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {

namespace {

common::IoError invalid_input(std::string_view text) {
  return common::io_error(common::IoErrorKind::invalid_input, text);
}

common::IoResult<sys::FileHandle> open_checked(sys::FileSystem& fs, std::u16string_view path,
                                               std::uint32_t access, std::uint32_t share) {
  // A NUL unit would cut the text the system call sees, so the check runs before the open.
  if (auto checked = check_wide_path(path); !checked) return common::fail(checked.error());
  return fs.create_file(sys::Path(path), access, share, sys::kOpenExisting, sys::kNoFollow);
}

}  // namespace

common::IoResult<EntryState> stat_no_follow(sys::FileSystem& fs, std::u16string_view path) {
  auto handle = open_checked(fs, path, sys::kFileReadAttributes, sys::kShareAll);
  if (!handle) {
    // Only an error carrying a not-found Win32 code becomes Missing; an error without a code, or
    // with any other code such as access denied, is returned unchanged.
    const auto code = sys::win32_code(handle.error());
    if (code && sys::is_not_found(*code)) return EntryState::missing();
    return common::fail(std::move(handle).error());
  }
  return entry_state_of_handle(fs, *handle);
}

common::IoResult<EntryState> stat_relative(sys::FileSystem& fs, std::u16string_view base,
                                           std::u16string_view relative) {
  const SplitPath split = split_path(relative);
  if (split.components.empty()) return common::fail(invalid_input(kEmptyRelativePath));
  sys::Path current(base);
  for (std::size_t i = 0; i < split.components.size(); ++i) {
    const PathComponent& component = split.components[i];
    // Anything but a plain name refuses the whole path before any further open.
    if (component.kind != ComponentKind::name) {
      return common::fail(invalid_input(kInvalidRelativePath));
    }
    current = join_path(current, component.text);
    // Each prefix is opened and examined in turn, so a reparse point in the middle is seen as
    // itself and never traversed.
    auto state = stat_no_follow(fs, current);
    if (!state) return state;
    // The last component's state is returned whatever its kind. Example: base C:\A and relative
    // b\c first stat C:\A\b; if that is a directory, C:\A\b\c is stat'ed and its state returned,
    // file or folder.
    if (i + 1 == split.components.size()) return state;
    // An intermediate entry that is not a directory ends the walk: in the example, a file at
    // C:\A\b gives Missing and C:\A\b\c is never opened.
    if (state->kind != EntryKind::directory) return EntryState::missing();
  }
  return EntryState::missing();
}

common::IoResult<FileId> file_id_of_handle(sys::FileSystem& fs, const sys::FileHandle& handle) {
  auto info = fs.file_id_info(handle);
  if (!info) return common::fail(std::move(info).error());
  return FileId::from_bytes(info->id);
}

common::IoResult<EntryState> entry_state_of_handle(sys::FileSystem& fs,
                                                   const sys::FileHandle& handle) {
  // The id is queried first. If either query fails, its error is returned and no partial state is
  // built.
  auto id = file_id_of_handle(fs, handle);
  if (!id) return common::fail(std::move(id).error());
  auto attributes = fs.attributes(handle);
  if (!attributes) return common::fail(std::move(attributes).error());
  return EntryState{kind_of_attributes(*attributes), *id};
}

common::IoResult<sys::FileHandle> open_no_follow(sys::FileSystem& fs, std::u16string_view path,
                                                 std::uint32_t access) {
  return open_checked(fs, path, access, sys::kShareAll);
}

common::IoResult<sys::FileHandle> open_for_identity(sys::FileSystem& fs, std::u16string_view path) {
  // Delete is left out of the sharing, so while this handle is open, other opens that ask for
  // delete access fail with a sharing violation.
  return open_checked(fs, path, sys::kFileReadAttributes | sys::kFileReadData,
                      sys::kShareReadWrite);
}

}  // namespace txn::fs
