#pragma once
// Runs one operation on a fresh single-threaded scheduler until it ends, and names its outcome.

#include <string>

#include "common/io_error.h"
#include "tests/common/run_async.h"

namespace managed_v3::controller::testing {

using test_support::run_async;
using test_support::run_async_within;

template <class T>
std::string text_of(const common::IoResult<T>& r) {
  return r.ok() ? "ok" : r.error().text;
}

}  // namespace managed_v3::controller::testing
