#pragma once
// The rules of the installed service's identity that need no system call: the binary's name,
// the account, and the binary path as the service control manager stores it. The Win32 proof
// (win/service_identity.h) applies them to what it reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace managed_v3::identity {

inline constexpr std::u16string_view kServiceBinaryName = u"zelvor-service.exe";
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

// The path's last component is exactly "zelvor-service.exe" (case included).
bool has_service_binary_name(std::u16string_view path);

// Exactly the 11 characters "LocalSystem", ASCII case ignored.
bool is_local_system_account(std::u16string_view account);

// Tab, line feed, vertical tab, form feed, carriage return, space and the other Unicode
// white-space characters.
bool is_white_space(char16_t c);

// The path a stored binary path names: the text between a leading and a trailing double quote
// (no further quote inside), or the whole text when it holds no quote and no white space, so
// that arguments after the path are refused. The path must be absolute. None otherwise.
std::optional<std::u16string> stored_binary_path(std::u16string_view stored);

// The service type is own-process, the account LocalSystem and the binary path well formed;
// returns the path to open. Every failure is "service_identity_rejected".
common::IoResult<std::u16string> check_service_config(std::uint32_t service_type,
                                                      std::u16string_view account,
                                                      std::u16string_view binary_path);

}  // namespace managed_v3::identity
