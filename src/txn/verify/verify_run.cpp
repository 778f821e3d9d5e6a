/*
 * Builds a fresh single-threaded io_context for each call, runs verify_started_service on it with
 * a blocking-job runner bound to that context, and turns the outcome into the engine's IoResult.
 * The overload without a clock supplies a SystemClock and forwards to the one with a clock, which
 * builds the context and hands it to run_on. A context that cannot be built, a verification that
 * ends in an exception, and a verification that returns a failure each map to a distinct I/O
 * error.
 */
#include "txn/verify/verify_run.h"

#include <exception>
#include <optional>

#include <boost/system/system_error.hpp>

#include "common/async/clock.h"
#include "managed_v3/client/blocking.h"
#include "txn/sys/win32_error.h"
#include "txn/verify/verification.h"

namespace txn::verify {
namespace {

namespace asio = common::async::asio;

common::IoResult<void> run_on(asio::io_context& io, sys::ServiceControl& services,
                              std::shared_ptr<managed_v3::client::PipeOpener> opener,
                              std::u16string expected_binary_path,
                              managed_v3::client::Duration budget, common::async::Clock& clock) {
  // Destroyed before the io_context: from then on no blocking job reaches the run time.
  managed_v3::client::ThreadBlockingRunner runner(io, kMaxBlockingThreads);
  // The outcome travels as an optional, so that a verification ended by an exception (which
  // would hand over a default value) is told apart.
  auto verification = [](common::async::Awaitable<ClientResult<void>> body)
      -> common::async::Awaitable<std::optional<ClientResult<void>>> {
    co_return co_await std::move(body);
  }(verify_started_service(services,
                           managed_v3::client::ClientSystem{clock, runner, std::move(opener)},
                           std::move(expected_binary_path), budget));
  std::optional<ClientResult<void>> outcome;
  asio::co_spawn(io, std::move(verification),
                 [&outcome](std::exception_ptr error, std::optional<ClientResult<void>> result) {
                   // An exception leaves outcome empty. The handler runs on this thread inside
                   // io.run(), so the captured reference to the local outcome is still alive when
                   // it fires.
                   if (!error) outcome = std::move(result);
                 });
  // Every wait of the verification is bounded, and an abandoned job holds no work here.
  io.run();
  // Reached when the coroutine threw, or when run() ran out of work before the coroutine
  // completed.
  if (!outcome) {
    return common::fail(
        common::io_error(common::IoErrorKind::other, "verification_ended_without_result"));
  }
  // *outcome is the verification's ClientResult; its error is translated by into_io_error.
  if (!*outcome) return common::fail(into_io_error(outcome->error()));
  return {};
}

}  // namespace

common::IoResult<void> run_verification(sys::ServiceControl& services,
                                        std::shared_ptr<managed_v3::client::PipeOpener> opener,
                                        std::u16string expected_binary_path,
                                        managed_v3::client::Duration budget) {
  // The clock lives in this frame and outlasts the whole run, because the verification finishes
  // before the call returns.
  common::async::SystemClock clock;
  return run_verification(services, std::move(opener), std::move(expected_binary_path), budget,
                          clock);
}

common::IoResult<void> run_verification(sys::ServiceControl& services,
                                        std::shared_ptr<managed_v3::client::PipeOpener> opener,
                                        std::u16string expected_binary_path,
                                        managed_v3::client::Duration budget,
                                        common::async::Clock& clock) {
  // The optional lets the context be constructed inside the try block and still be used after it.
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const boost::system::system_error& error) {
    // Boost reports a failed construction as a system_error, and its code value is taken as a
    // Win32 code.
    return common::fail(sys::win32_error(static_cast<std::uint32_t>(error.code().value())));
  } catch (const std::exception&) {
    return common::fail(
        common::io_error(common::IoErrorKind::other, "verification_runtime_failed"));
  }
  return run_on(*io, services, std::move(opener), std::move(expected_binary_path), budget, clock);
}

}  // namespace txn::verify
