#pragma once
// Reads and writes on a named-pipe handle registered with the run time, as both ends of the
// service pipe make them: the peer closing its end reads as the end of the stream, and every
// other failure keeps its Windows error.

#include <cstddef>
#include <span>

#include <boost/asio/windows/stream_handle.hpp>

#include "common/async/asio.h"
#include "common/io_error.h"

namespace managed_v3::transport::win {

// At least one byte, or 0 at the end of the stream; "pipe_read_failed" with the Windows error.
common::async::Awaitable<common::IoResult<std::size_t>> read_some(
    boost::asio::windows::stream_handle& pipe, std::span<char> buffer);

// The bytes accepted; "pipe_write_failed" (broken pipe) with the Windows error.
common::async::Awaitable<common::IoResult<std::size_t>> write_some(
    boost::asio::windows::stream_handle& pipe, std::span<const char> bytes);

// Ends the pending read or write at once.
void cancel(boost::asio::windows::stream_handle& pipe);

}  // namespace managed_v3::transport::win
