#pragma once
// The file primitives' own failures: a kind and a short fixed text, no Windows code. Every other
// failure of a primitive is the Win32 error of the call that failed (txn::sys::win32_error).

#include <string_view>

#include "common/io_error.h"

namespace txn::fs {

inline constexpr std::string_view kEmbeddedNul = "embedded NUL";                   // invalid input
inline constexpr std::string_view kForeignIdentity = "foreign_identity";           // other
inline constexpr std::string_view kFinalPathTooLong = "final path too long";       // invalid data
inline constexpr std::string_view kPathTooLong = "path too long";                  // invalid input
inline constexpr std::string_view kNoDriveLetter = "volume has no drive letter";   // invalid input
inline constexpr std::string_view kInvalidDrive = "invalid drive";                 // invalid input
inline constexpr std::string_view kInvalidRelativePath = "invalid relative path";  // invalid input
inline constexpr std::string_view kEmptyRelativePath = "empty relative path";      // invalid input

// An entry, handle or owner is not the one the caller expected.
common::IoError foreign_identity_error();

// True for the error foreign_identity_error builds.
bool is_foreign_identity(const common::IoError& error);

}  // namespace txn::fs
