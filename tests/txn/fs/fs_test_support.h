#pragma once
// Small helpers shared by the file primitives' tests.

#include <cstdint>
#include <string>

#include "common/io_error.h"

namespace txn::fs::test {

// The Windows code of a failed result, 0 for success or an error without one.
template <class T>
std::uint32_t code_of(const common::IoResult<T>& result) {
  return result.ok() ? 0 : result.error().os_error;
}

// The fixed text of a failed result, empty for success.
template <class T>
std::string text_of(const common::IoResult<T>& result) {
  return result.ok() ? std::string() : result.error().text;
}

}  // namespace txn::fs::test
