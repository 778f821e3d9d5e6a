/*
 * Creates server instances of the named pipe with a fixed security descriptor and fixed modes,
 * registers each with an asio stream handle, and turns ConnectNamedPipe into an awaitable
 * overlapped operation. connect maps that operation's result to connected, client_vanished or an
 * OS error. create_pipe_instance_with takes the system call as a parameter, and
 * create_pipe_instance passes the real one.
 */
#include "managed_v3/server/win/pipe_instance.h"

#include <sddl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include "common/win/handles.h"
#include "common/win/text.h"

namespace managed_v3::server {
namespace {

namespace asio = boost::asio;

// Failing to create the handle and failing to register it both report this one permission_denied
// error.
common::IoError create_failed() {
  return common::io_error(common::IoErrorKind::permission_denied, "v3_pipe_create_failed");
}

// ConnectNamedPipe on the instance as an overlapped operation of the run time. A cancellation
// request cancels exactly this operation; the slot is cleared once the operation completes.
template <class CompletionToken>
auto async_connect_named_pipe(PipeInstance& pipe, CompletionToken&& token) {
  // overlapped_ptr ties an OVERLAPPED to the completion handler; the wrapper clears the
  // cancellation slot before it calls the handler, so a later cancellation request cannot call
  // CancelIoEx with an OVERLAPPED whose operation has finished.
  return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [&pipe](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler runs on its own associated executor, or on the pipe's executor when it has
        // none.
        auto executor = asio::get_associated_executor(handler, pipe.get_executor());
        const HANDLE native = pipe.native_handle();
        asio::windows::overlapped_ptr operation(
            pipe.get_executor(), asio::bind_executor(executor, [handler = std::move(handler), slot](
                                                                   boost::system::error_code error,
                                                                   std::size_t) mutable {
              if (slot.is_connected()) slot.clear();
              std::move(handler)(error);
            }));
        // CancelIoEx is given this operation's OVERLAPPED, so a cancellation leaves any other
        // pending I/O on the same handle alone.
        if (slot.is_connected()) {
          OVERLAPPED* overlapped = operation.get();
          slot.assign(
              [native, overlapped](asio::cancellation_type) { ::CancelIoEx(native, overlapped); });
        }
        const BOOL ok = ::ConnectNamedPipe(native, operation.get());
        const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
        // Immediate results such as ERROR_PIPE_CONNECTED or ERROR_NO_DATA take this path;
        // complete() delivers the code to the handler because no completion packet will arrive.
        if (!ok && error != ERROR_IO_PENDING) {
          // Finished at once (already connected, client gone, or failed): no completion packet.
          operation.complete(
              boost::system::error_code(static_cast<int>(error), boost::system::system_category()),
              0);
        } else {
          // The operation is pending, so ownership passes to the I/O completion, which later
          // invokes the handler.
          operation.release();
        }
      },
      token);
}

}  // namespace

namespace detail {

common::IoResult<PipeInstance> create_pipe_instance_with(CreateNamedPipeFunction create,
                                                         const common::async::Executor& executor,
                                                         bool first) {
  // The converted descriptor is freed when this function returns, after CreateNamedPipeW has used
  // it.
  common::win::LocalMemory<void> descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1,
                                                              descriptor.put(), nullptr)) {
    return common::fail(common::io_error(common::IoErrorKind::invalid_data, "invalid_frame"));
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor.get();
  attributes.bInheritHandle = FALSE;

  // With first true the open mode also carries FILE_FLAG_FIRST_PIPE_INSTANCE; every later instance
  // uses kPipeOpenMode alone.
  const DWORD open_mode = kPipeOpenMode | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  common::win::UniqueHandle handle(create(kPipeName, open_mode, kPipeMode, kPipeMaxInstances,
                                          kPipeBufferSize, kPipeBufferSize, 0, &attributes));
  if (!handle) return common::fail(create_failed());

  PipeInstance pipe(executor);
  boost::system::error_code error;
  // If assign fails, the UniqueHandle still owns the handle and closes it on return.
  pipe.assign(handle.get(), error);
  if (error) return common::fail(create_failed());  // the handle is closed on return
  // The stream handle owns the native handle from here on; without release it would be closed
  // twice.
  handle.release();
  return pipe;
}

}  // namespace detail

common::IoResult<PipeInstance> create_pipe_instance(const common::async::Executor& executor,
                                                    bool first) {
  return detail::create_pipe_instance_with(&::CreateNamedPipeW, executor, first);
}

common::async::Awaitable<common::IoResult<PipeConnect>> connect(PipeInstance& pipe) {
  // as_tuple returns the error as a value instead of throwing it.
  auto [error] = co_await async_connect_named_pipe(pipe, common::async::as_tuple_awaitable);
  // ERROR_PIPE_CONNECTED means a client connected between creation and the wait, and it counts as
  // connected.
  if (!error || error.value() == ERROR_PIPE_CONNECTED) co_return PipeConnect::connected;
  // ERROR_NO_DATA means a client came and already closed its end; the instance needs a disconnect
  // before it can serve again.
  if (error.value() == ERROR_NO_DATA) co_return PipeConnect::client_vanished;
  // Every other code, including the aborted operation after a cancellation, becomes an OS error.
  co_return common::fail(
      common::win::os_error("pipe_connect_failed", static_cast<DWORD>(error.value())));
}

}  // namespace managed_v3::server
