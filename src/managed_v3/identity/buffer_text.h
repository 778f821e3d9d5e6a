#pragma once
// A UTF-16 text that a system call placed inside the caller's buffer and points to: the pointer
// is trusted only after it is found inside the buffer, at an even distance from its start, with
// the text's terminating NUL inside the buffer too. Service configuration records are read this
// way.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace managed_v3::identity {

enum class BufferTextFailure {
  outside,       // before the buffer, or at or past its end
  misaligned,    // at an odd distance from the buffer's start
  unterminated,  // no NUL unit before the buffer's end
  invalid,       // not valid UTF-16
};

// The text at `text_address`, for a buffer that starts at `buffer_address`; addresses are
// compared as numbers, so any pointer value may be given.
common::Result<std::u16string, BufferTextFailure> text_in_buffer(std::span<const std::byte> buffer,
                                                                 std::uintptr_t buffer_address,
                                                                 std::uintptr_t text_address);

}  // namespace managed_v3::identity
