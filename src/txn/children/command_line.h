#pragma once
// The texts a child run hands to CreateProcessW: each argument quoted for the command line, the
// whole command line (the quoted program, then one space and the quoted argument for each
// argument), and the environment block that holds nothing but the system root.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace txn::children {

// A Windows error code.
template <class T>
using Win32Result = common::Result<T, std::uint32_t>;

// The text unchanged when it is not empty and holds no space, tab or double quote (other white
// space does not count); else the text in double quotes with its backslashes and quotes escaped.
// A text that holds a NUL fails with ERROR_INVALID_PARAMETER (87).
Win32Result<std::u16string> quote_argument(std::u16string_view text);

// The quoted program followed by each quoted argument, each after one space; the first failure
// of quote_argument.
Win32Result<std::u16string> command_line(std::u16string_view program,
                                         std::span<const std::u16string> arguments);

// "SystemRoot=" and the Windows folder, then two NUL units (the entry's and the block's).
std::u16string environment_block(std::u16string_view windows_directory);

}  // namespace txn::children
