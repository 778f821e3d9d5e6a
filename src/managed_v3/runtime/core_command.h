#pragma once
// The core's command line and environment, as text: built here so that quoting and the checks on
// the Windows folder are the same code natively and on Windows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace managed_v3::runtime {

// One argument quoted so that CommandLineToArgvW reads it back unchanged: left as it is when it
// is not empty and holds no space, tab, line break or quote; otherwise in quotes, with the
// backslashes before a quote or the closing quote doubled.
std::u16string quote_argument(std::u16string_view argument);

// The executable in quotes (a path cannot hold a quote), then "-d", the generation folder, "-f"
// and the configuration file, each quoted as needed.
std::u16string core_command_line(std::u16string_view executable, std::u16string_view folder,
                                 std::u16string_view config_path);

// Whether the system's Windows folder may be handed to the core: well-formed UTF-16 without NUL,
// an absolute path (a drive, or a \\server\share prefix, followed by a root separator).
bool is_usable_windows_directory(std::u16string_view path);

// The buffer handed to GetSystemWindowsDirectoryW holds this many UTF-16 units.
inline constexpr std::size_t kWindowsDirectoryCapacity = 32768;

// The Windows folder from that call: `buffer` is the whole buffer it filled and `returned` the
// length it answered, which must be 1 to kWindowsDirectoryCapacity - 1 with a NUL at that
// position (a larger answer is the size it would need). Nullopt when the answer breaks that, or
// the folder is not usable.
std::optional<std::u16string> windows_directory_from(std::u16string_view buffer,
                                                     std::size_t returned);

// The environment block of the core: "SystemRoot" and then "WINDIR", both the Windows folder,
// each entry NUL-terminated and the block ended by one more NUL.
std::u16string core_environment_block(std::u16string_view windows_directory);

}  // namespace managed_v3::runtime
