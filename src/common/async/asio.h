#pragma once
// The asynchronous vocabulary of the system: one single-threaded Asio scheduler, C++20 coroutines.
//
// The one rule for every co_await: GCC 12 may destroy a temporary that lives inside a co_await
// expression twice (a closure with captures, a braced temporary, an argument passed by value, a
// `?:`). So an awaitable whose call builds anything is made in a named local first and awaited in
// a statement of its own (`auto sending = send(request); auto sent = co_await
// std::move(sending);`), and nothing is awaited inside a braced initializer or a conditional
// expression.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::async {

namespace asio = boost::asio;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using boost::asio::use_awaitable;
inline constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace common::async
