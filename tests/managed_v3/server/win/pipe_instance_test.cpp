// Instances of the service's pipe under Wine: arguments, limits, security, and overlapped
// connect, read and write through the run time.
#include "managed_v3/server/win/pipe_instance.h"

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/win/handles.h"

namespace managed_v3::server {
namespace {

using common::win::UniqueHandle;
namespace asio = boost::asio;

// Opens the client end of the pipe by name for reading and writing, with no sharing and blocking
// I/O, so the tests can drive it with plain ReadFile and WriteFile. The handle is invalid if the
// open fails.
UniqueHandle open_client() {
  return UniqueHandle(::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
}

// Task values must be default-constructible: the outcome travels in an optional.
using ConnectOutcome = std::optional<common::IoResult<PipeConnect>>;
// Runs connect as a separate task on the instance's executor, so a test can yield, see it still
// pending, then join or abort it. The coroutine holds the instance by reference, so the instance
// must outlive the task.
common::async::Task<ConnectOutcome> spawn_connect(PipeInstance& pipe) {
  return common::async::Task<ConnectOutcome>::spawn(
      pipe.get_executor(),
      [](PipeInstance& p) -> common::async::Awaitable<ConnectOutcome> {
        co_return co_await connect(p);
      }(pipe),
      "connect");
}

// Holds only when the join succeeded, the task produced a value, that I/O result is ok and it says
// connected. The three dereferences unwrap the join result, the optional and the I/O result, in
// that order.
bool is_connected(const common::Result<ConnectOutcome, common::async::JoinError>& joined) {
  return joined.ok() && joined->has_value() && (*joined)->ok() &&
         ***joined == PipeConnect::connected;
}

// A zero-length timer passes control back through the executor once. That lets a just-spawned task
// run up to its pending connect before the test goes on.
common::async::Awaitable<void> yield_once() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(0));
  co_await timer.async_wait(common::async::use_awaitable);
}

// What the instance creation handed to the system.
struct Recorded {
  std::wstring name;
  DWORD open_mode = 0;
  DWORD pipe_mode = 0;
  DWORD max_instances = 0;
  DWORD out_size = 0;
  DWORD in_size = 0;
  // The defaults 1 and TRUE differ from the expected 0 and FALSE, so those checks pass only if the
  // hooked call really supplied them.
  DWORD timeout = 1;
  // Stays 0 when the call received no security attributes at all.
  DWORD attributes_length = 0;
  bool has_descriptor = false;
  BOOL inherit = TRUE;
};
// Filled by recording_create and shared by every test that uses the hook, so each such test clears
// it first.
std::vector<Recorded> recorded;

HANDLE WINAPI recording_create(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD out_size, DWORD in_size, DWORD timeout,
                               LPSECURITY_ATTRIBUTES attributes) {
  // Null attributes are recorded as length 0, no descriptor and inherit TRUE.
  recorded.push_back({name, open_mode, pipe_mode, max_instances, out_size, in_size, timeout,
                      attributes ? attributes->nLength : 0,
                      attributes && attributes->lpSecurityDescriptor != nullptr,
                      attributes ? attributes->bInheritHandle : TRUE});
  // Forwards to the real call, so creation still yields a working instance, and returns its handle
  // as is.
  return ::CreateNamedPipeW(name, open_mode, pipe_mode, max_instances, out_size, in_size, timeout,
                            attributes);
}

// Creates a first and a later instance through the hook. Both calls must carry the same arguments
// except the open mode, which differs only by the first-instance flag.
TEST(PipeInstance, PassesTheFixedArgumentsAndTheFirstInstanceFlag) {
  common::async::Runtime runtime;
  recorded.clear();
  auto first = detail::create_pipe_instance_with(&recording_create, runtime.executor(), true);
  auto next = detail::create_pipe_instance_with(&recording_create, runtime.executor(), false);
  ASSERT_TRUE(first.ok() && next.ok());
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].open_mode, 0x40080003u);  // duplex, overlapped, first instance
  EXPECT_EQ(recorded[1].open_mode, 0x40000003u);
  for (const auto& r : recorded) {
    EXPECT_EQ(r.name, L"\\\\.\\pipe\\zelvor-service-v3");
    EXPECT_EQ(r.pipe_mode, 0x8u);
    EXPECT_EQ(r.max_instances, 18u);
    EXPECT_EQ(r.out_size, 65536u);
    EXPECT_EQ(r.in_size, 65536u);
    EXPECT_EQ(r.timeout, 0u);
    EXPECT_EQ(r.attributes_length, 24u);
    EXPECT_TRUE(r.has_descriptor);
    // A handle that is not inheritable is not passed on to processes started with handle
    // inheritance.
    EXPECT_FALSE(r.inherit);
  }
}

// The hook fails with access denied. The error must come back as permission_denied with a fixed
// text and an os_error of 0, so the system code is not carried along.
TEST(PipeInstance, FailedCreationIsReportedWithoutTheSystemCode) {
  common::async::Runtime runtime;
  auto refused = detail::create_pipe_instance_with(
      [](LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES) -> HANDLE {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      },
      runtime.executor(), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, common::IoErrorKind::permission_denied);
  EXPECT_EQ(refused.error().text, "v3_pipe_create_failed");
  EXPECT_EQ(refused.error().os_error, 0u);
}

// Once 18 instances are open, the next creation fails with the same kind and text as a refused
// creation.
TEST(PipeInstance, TheNineteenthInstanceFails) {
  common::async::Runtime runtime;
  // Each instance in the vector stays open and keeps its place under the limit until it is
  // destroyed.
  std::vector<PipeInstance> instances;
  for (int i = 0; i < 18; ++i) {
    // Only the first creation passes true for the first-instance flag.
    auto instance = create_pipe_instance(runtime.executor(), i == 0);
    ASSERT_TRUE(instance.ok()) << i;
    instances.push_back(std::move(*instance));
  }
  auto nineteenth = create_pipe_instance(runtime.executor(), false);
  ASSERT_FALSE(nineteenth.ok());
  EXPECT_EQ(nineteenth.error().kind, common::IoErrorKind::permission_denied);
  EXPECT_EQ(nineteenth.error().text, "v3_pipe_create_failed");

  instances.pop_back();  // dropping an instance closes it and frees its place
  EXPECT_TRUE(create_pipe_instance(runtime.executor(), false).ok());
}

// Reads back what the system keeps for a live instance: the type flags, both buffer sizes, the
// instance limit and the access list. The access list is rendered as an SDDL string so that the
// whole list is compared at once.
TEST(PipeInstance, LimitsAndSecurityAsCreated) {
  common::async::Runtime runtime;
  auto pipe = create_pipe_instance(runtime.executor(), true);
  ASSERT_TRUE(pipe.ok());
  DWORD flags = 0, out_size = 0, in_size = 0, max_instances = 0;
  ASSERT_TRUE(
      ::GetNamedPipeInfo(pipe->native_handle(), &flags, &out_size, &in_size, &max_instances));
  EXPECT_EQ(flags, static_cast<DWORD>(PIPE_SERVER_END | PIPE_TYPE_BYTE));
  EXPECT_EQ(out_size, 65536u);
  EXPECT_EQ(in_size, 65536u);
  EXPECT_EQ(max_instances, 18u);

  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_EQ(::GetSecurityInfo(pipe->native_handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Frees the descriptor when the test leaves, including when an assertion below returns early.
  common::win::LocalMemory<void> owned(raw);
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      raw, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  // Copied into a wstring before the converted string is freed.
  const std::wstring dacl(text);
  ::LocalFree(text);
  EXPECT_EQ(dacl, L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100083;;;IU)");
}

// Runs `body` on a run time with a new first instance of the pipe.
template <class Body>
void with_pipe(Body body) {
  common::async::Runtime runtime;
  // block_on runs the coroutine on this run time until it ends.
  auto outcome = runtime.block_on([&]() -> common::async::Awaitable<void> {
    auto created = create_pipe_instance(runtime.executor(), true);
    EXPECT_TRUE(created.ok());
    // Without an instance the body is not run; the failed expectation above already marks the
    // test.
    if (!created.ok()) co_return;
    // The body gets a reference to the instance held in this coroutine's frame, so the instance
    // lives until the body's awaitable has finished.
    auto run = body(*created);
    co_await std::move(run);
  }());
  EXPECT_TRUE(outcome.ok());
}

TEST(PipeConnect, ClientArrivingWhileWaitingThenReadAndWrite) {
  with_pipe([](PipeInstance& pipe) -> common::async::Awaitable<void> {
    auto waiting = spawn_connect(pipe);
    // After one pass through the executor the connect is pending. Finished must still be false,
    // because the wait cannot complete without a client.
    co_await yield_once();
    EXPECT_FALSE(waiting.finished());

    // Opening the client while the connect is pending is what completes it.
    UniqueHandle client = open_client();
    EXPECT_TRUE(client.valid());
    auto joined = co_await waiting.join();
    EXPECT_TRUE(is_connected(joined));

    // Four bytes fit the 64 KiB output buffer, so this write completes before the client reads.
    co_await asio::async_write(pipe, asio::buffer("ping", 4), common::async::use_awaitable);
    char received[4] = {};
    DWORD count = 0;
    // The client's blocking read takes the bytes the server wrote, and its write then feeds the
    // server's asynchronous read.
    EXPECT_TRUE(::ReadFile(client.get(), received, 4, &count, nullptr));
    EXPECT_EQ(std::string(received, count), "ping");
    EXPECT_TRUE(::WriteFile(client.get(), "pong", 4, &count, nullptr));
    char reply[4] = {};
    co_await asio::async_read(pipe, asio::buffer(reply), common::async::use_awaitable);
    EXPECT_EQ(std::string(reply, 4), "pong");
  });
}

// The client opens the pipe before connect is called. Connect must still report connected rather
// than wait for another client.
TEST(PipeConnect, ClientThatConnectedBeforeTheWaitIsConnected) {
  with_pipe([](PipeInstance& pipe) -> common::async::Awaitable<void> {
    UniqueHandle client = open_client();
    EXPECT_TRUE(client.valid());
    auto connected = co_await connect(pipe);
    EXPECT_TRUE(connected.ok() && *connected == PipeConnect::connected);
  });
}

// The client connects and closes before the server waits. Connect must report client_vanished
// rather than fail.
TEST(PipeConnect, ClientThatAlreadyLeftIsReportedAsVanished) {
  with_pipe([](PipeInstance& pipe) -> common::async::Awaitable<void> {
    UniqueHandle client = open_client();
    EXPECT_TRUE(client.valid());
    client.reset();
    auto connected = co_await connect(pipe);
    EXPECT_TRUE(connected.ok() && *connected == PipeConnect::client_vanished);
  });
}

TEST(PipeConnect, AbortingTheWaitCancelsTheConnect) {
  with_pipe([](PipeInstance& pipe) -> common::async::Awaitable<void> {
    auto waiting = spawn_connect(pipe);
    // The yield lets the connect become pending, so the abort below cancels a wait that is in
    // progress.
    co_await yield_once();
    waiting.abort();
    auto ended = co_await waiting.join();
    // The pending connect itself was cancelled: the wait reports the aborted operation.
    const bool aborted = ended.ok() && ended->has_value() && !(*ended)->ok() &&
                         (*ended)->error().os_error == ERROR_OPERATION_ABORTED;
    EXPECT_TRUE(aborted);

    // The instance can wait for a client again.
    auto again = spawn_connect(pipe);
    co_await yield_once();
    UniqueHandle client = open_client();
    EXPECT_TRUE(client.valid());
    auto joined_again = co_await again.join();
    EXPECT_TRUE(is_connected(joined_again));
  });
}

}  // namespace
}  // namespace managed_v3::server
