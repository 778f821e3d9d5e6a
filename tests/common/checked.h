#pragma once
// Reading a result in a test. A result's own accessors assert that the value or error read is
// there: where assertions are on (the native build) a wrong read ends the program, and with it
// every later test of that program; where they are off (the release builds) it throws
// std::bad_variant_access, which names neither the line nor what the result held. These fail the
// one test instead, with the line that read it and what the result held. Where a test body can use
// ASSERT_TRUE(result) first, it does; these serve where it cannot: inside an expression, a helper
// that returns a value, or a coroutine.

#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>
#include <utility>

#include "common/result.h"

namespace test_support {

// Thrown after the failure is recorded: GoogleTest ends the test and goes on with the next.
struct UncheckedResult : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
template <class T, class E>
void expect_value(const common::Result<T, E>& result, const std::source_location& at) {
  if (result) return;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << "expected a value, got the error " << testing::PrintToString(result.error());
  throw UncheckedResult("a result read as a value held an error");
}
template <class T, class E>
void expect_error(const common::Result<T, E>& result, const std::source_location& at) {
  if (!result) return;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "expected an error, got a value";
  throw UncheckedResult("a result read as an error held a value");
}
}  // namespace detail

// The result's value; a result that holds an error fails the test.
template <class T, class E>
T& value_of(common::Result<T, E>& result,
            std::source_location at = std::source_location::current()) {
  detail::expect_value(result, at);
  return *result;
}
template <class T, class E>
const T& value_of(const common::Result<T, E>& result,
                  std::source_location at = std::source_location::current()) {
  detail::expect_value(result, at);
  return *result;
}
template <class T, class E>
T value_of(common::Result<T, E>&& result,
           std::source_location at = std::source_location::current()) {
  detail::expect_value(result, at);
  return std::move(*result);
}

// The result's error; a result that holds a value fails the test.
template <class T, class E>
E& error_of(common::Result<T, E>& result,
            std::source_location at = std::source_location::current()) {
  detail::expect_error(result, at);
  return result.error();
}
template <class T, class E>
const E& error_of(const common::Result<T, E>& result,
                  std::source_location at = std::source_location::current()) {
  detail::expect_error(result, at);
  return result.error();
}
template <class T, class E>
E error_of(common::Result<T, E>&& result,
           std::source_location at = std::source_location::current()) {
  detail::expect_error(result, at);
  return std::move(result).error();
}

}  // namespace test_support
