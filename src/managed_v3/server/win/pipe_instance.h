#pragma once
// Server instances of the service's named pipe, registered with the run time's I/O driver for
// overlapped connect, read and write.

#include <windows.h>

#include <boost/asio/windows/stream_handle.hpp>

#include "common/async/asio.h"
#include "common/io_error.h"

namespace managed_v3::server {

inline constexpr const wchar_t* kPipeName = L"\\\\.\\pipe\\zelvor-service-v3";
// Protected DACL: generic all for LocalSystem and Administrators; read, write, read attributes
// and synchronize for interactive users, who can neither create instances nor change security.
inline constexpr const wchar_t* kPipeSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100083;;;IU)";
inline constexpr DWORD kPipeOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;  // 0x40000003
inline constexpr DWORD kPipeMode =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;  // 0x8
inline constexpr DWORD kPipeMaxInstances = 18;
inline constexpr DWORD kPipeBufferSize = 65536;

// One server instance; dropping it closes the pipe handle.
using PipeInstance = boost::asio::windows::stream_handle;

// Creates the next instance on the run time whose executor is given (call it on that run time's
// thread). `first` is true only for the very first instance of the service's life: it adds
// FILE_FLAG_FIRST_PIPE_INSTANCE, so creation fails when any instance of the name exists.
// Failures: "invalid_frame" (invalid data) when the security descriptor cannot be built,
// "v3_pipe_create_failed" (permission denied) when the instance cannot be created or registered.
common::IoResult<PipeInstance> create_pipe_instance(const common::async::Executor& executor,
                                                    bool first);

enum class PipeConnect {
  connected,        // a client is connected (also when it connected before the wait began)
  client_vanished,  // a client connected and closed its end before the wait began (232)
};

// Waits for a client on an unconnected instance. Cancelling the wait cancels the pending
// connect; the wait then fails with the aborted operation's error.
common::async::Awaitable<common::IoResult<PipeConnect>> connect(PipeInstance& pipe);

namespace detail {
using CreateNamedPipeFunction = decltype(&::CreateNamedPipeW);
// create_pipe_instance with the system call supplied, so that tests can see its arguments.
common::IoResult<PipeInstance> create_pipe_instance_with(CreateNamedPipeFunction create,
                                                         const common::async::Executor& executor,
                                                         bool first);
}  // namespace detail

}  // namespace managed_v3::server
