/*
 * Finds the mount path of the volume holding a path and acts on it. flush_volume takes the drive
 * letter from that mount path and flushes that drive's device, and volume_is_supported reads the
 * volume's flags. Both go through volume_path_name, which first refuses a path holding a NUL unit.
 */
#include "txn/fs/volume.h"

#include "txn/fs/errors.h"
#include "txn/fs/wide_path.h"

namespace txn::fs {

common::IoResult<sys::Path> volume_path_name(sys::FileSystem& fs, std::u16string_view path) {
  if (auto checked = check_wide_path(path); !checked) return common::fail(checked.error());
  return fs.volume_path_name(sys::Path(path));
}

common::IoResult<void> flush_volume(sys::FileSystem& fs, std::u16string_view path) {
  auto volume = volume_path_name(fs, path);
  if (!volume) return common::fail(std::move(volume).error());
  // A mount path such as "C:\" has ':' as its second unit and gives drive 'C'; a share path such
  // as "\\server\share\" has '\' there and fails.
  if (volume->size() < 2 || (*volume)[1] != u':') {
    return common::fail(common::io_error(common::IoErrorKind::invalid_input, kNoDriveLetter));
  }
  const char16_t drive = (*volume)[0];
  if (drive >= 0xD800 && drive <= 0xDFFF) {
    return common::fail(common::io_error(common::IoErrorKind::invalid_input, kInvalidDrive));
  }
  return fs.flush_volume_device(drive);
}

common::IoResult<bool> volume_is_supported(sys::FileSystem& fs, std::u16string_view path) {
  auto volume = volume_path_name(fs, path);
  if (!volume) return common::fail(std::move(volume).error());
  auto flags = fs.volume_flags(*volume);
  if (!flags) return common::fail(std::move(flags).error());
  constexpr std::uint32_t kNeeded =
      sys::kVolumeSupportsHardLinks | sys::kVolumeSupportsPosixUnlinkRename;
  // Both bits must be set: a volume that reports hard links alone gives false.
  return (*flags & kNeeded) == kNeeded;
}

}  // namespace txn::fs
