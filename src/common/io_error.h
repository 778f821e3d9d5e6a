#pragma once
// The input/output error of the system: a kind and a short fixed text (mostly snake_case), with
// an optional operating-system code and an optional typed inner error.

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

enum class IoErrorKind {
  other,
  not_found,
  permission_denied,
  already_exists,
  invalid_input,
  invalid_data,
  timed_out,
  unexpected_eof,
  broken_pipe,
  interrupted,
  unsupported,
  out_of_memory,
};

std::string_view kind_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
  // The Windows error code behind the failure, 0 when none.
  std::uint32_t os_error = 0;
  // A typed inner error (for example the start-up stage that failed); empty when none.
  std::any inner;

  // "text" alone, or "text (os error N)" when an operating-system code is known.
  std::string to_string() const;
};

IoError io_error(IoErrorKind kind, std::string_view text, std::uint32_t os_error = 0);

template <class T>
using IoResult = Result<T, IoError>;

}  // namespace common
