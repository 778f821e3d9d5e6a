#pragma once
// Writing a whole file so that a crash leaves either the old content or the new one: the bytes
// go to a temporary file beside the target, are flushed, and the temporary is moved over the
// target with MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH). The target is untouched until that
// move succeeds; a failure leaves the temporary behind.
//
// The temporary is created new and without following a reparse point, so that nothing already
// at its name is ever truncated or written through. An entry left there by an earlier run (a
// file or a reparse point, never a folder) is opened without following it, checked to be the
// entry at that name, deleted by handle, and the create is tried once more.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/io_error.h"
#include "txn/sys/file_system.h"

namespace txn::fs {

// The temporary is "<path>.tmp".
common::IoResult<void> write_file_durably(sys::FileSystem& fs, std::u16string_view path,
                                          std::span<const std::uint8_t> bytes);

// The same through a temporary the caller names (for writers that may run side by side in
// several processes and must not share one temporary).
common::IoResult<void> write_file_durably_via(sys::FileSystem& fs, std::u16string_view path,
                                              std::u16string_view temporary,
                                              std::span<const std::uint8_t> bytes);

// The bytes of a text, for the writers above.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace txn::fs
