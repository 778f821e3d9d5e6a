#pragma once
// Windows error codes as the installer's portable code sees them. A failed system call becomes a
// common::IoError that carries the code in os_error and an empty text; an error of the
// installer's own (a kind and a short fixed text) has os_error 0. Codes are the Win32 numbers,
// named here so that portable code and the fakes need no <windows.h>.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/io_error.h"

namespace txn::sys {

inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidDrive = 15;
inline constexpr std::uint32_t kErrorNotSameDevice = 17;
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;
inline constexpr std::uint32_t kErrorWriteFault = 29;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorLockViolation = 33;
inline constexpr std::uint32_t kErrorBadNetPath = 53;
inline constexpr std::uint32_t kErrorBadNetName = 67;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorDirNotEmpty = 145;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFileTooLarge = 223;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorDirectory = 267;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorTooManyLinks = 1142;
inline constexpr std::uint32_t kErrorUserMappedFile = 1224;
inline constexpr std::uint32_t kErrorCantResolveFilename = 1921;

// The error of a failed system call: kind derived from the code, no text of its own.
common::IoError win32_error(std::uint32_t code);

// The Windows code an error carries, if any.
std::optional<std::uint32_t> win32_code(const common::IoError& error);

// Access denied, sharing violation, lock violation and user-mapped file: the only codes that
// waiting can clear, and so the only ones a budgeted file operation retries.
bool is_transient(std::uint32_t code);

// File or path not found.
bool is_not_found(std::uint32_t code);

}  // namespace txn::sys
