/*
 * Coroutine read, write and cancel over a Boost.Asio Windows stream handle, turning its error
 * codes into IoResult values. On reads, end-of-file and the two pipe errors that mean the peer has
 * gone become a count of 0, and any other read error fails with its Windows code; every write
 * error fails as a broken pipe that keeps its code.
 */
#include "managed_v3/transport/win/pipe_io.h"

#include <windows.h>

#include <boost/asio/buffer.hpp>

#include "common/win/text.h"

namespace managed_v3::transport::win {
namespace {

namespace asio = boost::asio;

// Asio's end-of-file and the two pipe errors are all taken as the peer having closed its end, so
// read_some ends the stream instead of failing.
bool is_end_of_stream(const boost::system::error_code& error) {
  return error == asio::error::eof || error.value() == ERROR_BROKEN_PIPE ||
         error.value() == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

common::async::Awaitable<common::IoResult<std::size_t>> read_some(
    asio::windows::stream_handle& pipe, std::span<char> buffer) {
  // as_tuple_awaitable returns the error and the count together instead of throwing, so the
  // branches below can sort each error.
  auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  common::async::as_tuple_awaitable);
  if (!error) co_return n;
  if (is_end_of_stream(error)) co_return std::size_t{0};
  co_return common::fail(common::win::os_error("pipe_read_failed", error.value()));
}

common::async::Awaitable<common::IoResult<std::size_t>> write_some(
    asio::windows::stream_handle& pipe, std::span<const char> bytes) {
  auto [error, n] = co_await pipe.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                   common::async::as_tuple_awaitable);
  // Every write error gets the broken_pipe kind, whatever its Windows code, which the failure
  // still carries.
  if (error) {
    co_return common::fail(common::win::os_error("pipe_write_failed", error.value(),
                                                 common::IoErrorKind::broken_pipe));
  }
  co_return n;
}

void cancel(asio::windows::stream_handle& pipe) {
  // The cancel's own error is discarded, so cancel never fails; a pending read then completes with
  // an aborted error, which is not end-of-stream and so fails as pipe_read_failed.
  boost::system::error_code ignored;
  pipe.cancel(ignored);
}

}  // namespace managed_v3::transport::win
