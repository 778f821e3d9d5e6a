/*
 * Wraps a connection that identity::connect_verified_pipe opened and proved, so the portable
 * client can use it as a VerifiedPipe. open duplicates the pipe handle into a shared ServerProof,
 * which also holds the server's process handle, its id and its image handles. The original handle
 * stays in WinVerifiedPipe until attach hands it to an asio stream_handle inside PipeStream.
 * server_check captures only the proof, so a blocking re-check keeps working on its own handle
 * after the pipe and its connection are gone.
 */
#include "managed_v3/client/win/win_pipe_opener.h"

#include <windows.h>

#include <boost/asio/windows/stream_handle.hpp>

#include "common/win/handles.h"
#include "common/win/text.h"
#include "managed_v3/identity/win/service_pipe.h"
#include "managed_v3/transport/win/pipe_io.h"

namespace managed_v3::client::win {
namespace {

namespace asio = boost::asio;
using common::async::Awaitable;

// Sends each ByteStream call to the Windows pipe helpers on the one stream_handle it owns. cancel
// cuts short whatever read or write is pending, which is how a request's time-out ends an
// exchange.
class PipeStream final : public transport::ByteStream {
 public:
  explicit PipeStream(asio::windows::stream_handle handle) : handle_(std::move(handle)) {}

  Awaitable<common::IoResult<std::size_t>> read_some(std::span<char> buffer) override {
    return transport::win::read_some(handle_, buffer);
  }
  Awaitable<common::IoResult<std::size_t>> write_some(std::span<const char> bytes) override {
    return transport::win::write_some(handle_, bytes);
  }
  void cancel() override { transport::win::cancel(handle_); }

 private:
  asio::windows::stream_handle handle_;
};

// What the re-checks need, shared with the blocking jobs that run them: its own handle of the
// pipe, so that a check never looks at a handle value the connection has already closed.
struct ServerProof {
  // A duplicate of the connection's handle, so closing the connection never changes the handle
  // value a running check uses.
  common::win::UniqueHandle pipe;
  common::win::UniqueHandle process;
  DWORD process_id = 0;
  identity::HandleChain image_handles;
};

class WinVerifiedPipe final : public VerifiedPipe {
 public:
  WinVerifiedPipe(common::win::UniqueHandle pipe, std::shared_ptr<const ServerProof> proof)
      : pipe_(std::move(pipe)), proof_(std::move(proof)) {}

  // Copies the shared pointer rather than capturing this, so the returned check stays valid after
  // the pipe is dropped. It compares against the process handle and id recorded at open time.
  std::function<ClientResult<void>()> server_check() const override {
    return [proof = proof_]() -> ClientResult<void> {
      auto same = identity::recheck_service_pipe(proof->pipe.get(), proof->process.get(),
                                                 proof->process_id);
      if (!same) return common::fail(ClientError(std::move(same).error()));
      return {};
    };
  }

  common::IoResult<void> attach(const common::async::Executor& executor) override {
    // Refuses a second attach (stream_ already set) and a missing handle; both report
    // ERROR_INVALID_HANDLE.
    if (stream_ || !pipe_)
      return common::fail(common::win::os_error("pipe_attach_failed", ERROR_INVALID_HANDLE));
    asio::windows::stream_handle handle(executor);
    boost::system::error_code error;
    // Until release below, pipe_ still owns the handle, so a failed assign leaves it with this
    // object.
    handle.assign(pipe_.get(), error);
    if (error) return common::fail(common::win::os_error("pipe_attach_failed", error.value()));
    // The stream owns the handle from here on.
    pipe_.release();
    stream_ = std::make_unique<PipeStream>(std::move(handle));
    return {};
  }

  transport::ByteStream& stream() override { return *stream_; }

 private:
  common::win::UniqueHandle pipe_;
  std::shared_ptr<const ServerProof> proof_;
  std::unique_ptr<PipeStream> stream_;
};

}  // namespace

ClientResult<std::unique_ptr<VerifiedPipe>> WinPipeOpener::open(
    std::u16string_view expected_binary_path) {
  // Widens each UTF-16 code unit to one wchar_t, which is 16 bits on Windows, so the path stays
  // the same.
  const std::wstring expected(expected_binary_path.begin(), expected_binary_path.end());
  auto connected = identity::connect_verified_pipe(expected);
  if (!connected) {
    // Only a failed open becomes a PipeConnectError, the kind connect may retry; a failed identity
    // check keeps its own error.
    if (connected.error().open_failed) {
      return common::fail(ClientError(PipeConnectError{std::move(connected.error().error)}));
    }
    return common::fail(ClientError(std::move(connected.error().error)));
  }
  auto proof = std::make_shared<ServerProof>();
  HANDLE duplicate = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  // The duplicate has the same access and is not inheritable. A failure here returns before any
  // VerifiedPipe exists.
  if (!::DuplicateHandle(self, connected->pipe.get(), self, &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return common::fail(ClientError(common::win::last_error("pipe_duplicate_failed")));
  }
  proof->pipe.reset(duplicate);
  proof->process = std::move(connected->process);
  proof->process_id = connected->process_id;
  proof->image_handles = std::move(connected->image_handles);
  // The pipe gets the original handle and the proof gets the duplicate.
  return std::unique_ptr<VerifiedPipe>(
      std::make_unique<WinVerifiedPipe>(std::move(connected->pipe), std::move(proof)));
}

}  // namespace managed_v3::client::win
