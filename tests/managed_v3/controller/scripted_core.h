#pragma once
// A scripted controller on 127.0.0.1 for tests: each connection's request is answered by a
// script chosen from its request line, and the TCP rows of every established connection can be
// handed to a fake core process.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/async/asio.h"
#include "managed_v3/controller/tcp_ownership.h"

namespace managed_v3::controller::testing {

// What the server does with one connection.
struct ServerScript {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"version\":\"1.0\"}";
  std::chrono::milliseconds delay{0};  // before answering
  bool hold_open = false;              // after answering
};

// A 200 answer with a known length.
inline ServerScript ok_answer(const std::string& body) {
  return ServerScript{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body};
}

inline ServerScript status_answer(int status) {
  return ServerScript{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n"};
}

struct SeenRequest {
  std::string line;  // "GET /version"
  std::string head;
  std::string body;
};

class ScriptedCore {
 public:
  using Router = std::function<ServerScript(const SeenRequest&)>;

  explicit ScriptedCore(boost::asio::io_context& io)
      : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    acceptor_.non_blocking(true);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void start(ServerScript script) {
    route([script](const SeenRequest&) { return script; });
  }
  // Answers every later connection with this router.
  void route(Router router) {
    router_ = std::move(router);
    if (serving_) return;
    serving_ = true;
    boost::asio::co_spawn(acceptor_.get_executor(), serve(), boost::asio::detached);
  }

  // The core's rows of every connection still open, and the client's rows the other way round.
  // As in the system's table, a connection is there as soon as the system has established it
  // (whether or not its accept has run yet), and a closed one has left: the client may reuse its
  // port for the next connection at once.
  std::vector<TcpRow> rows(std::uint32_t core_pid, std::uint32_t state = kTcpStateEstablished) {
    take_established();
    std::vector<TcpRow> out;
    for (const auto& [id, ends] : *open_) {
      const auto& [local, remote] = ends;
      const auto l = local.address().to_v4().to_bytes();
      const auto r = remote.address().to_v4().to_bytes();
      out.push_back(TcpRow{kTcpStateEstablished, table_address(r), table_port(remote.port()),
                           table_address(l), table_port(local.port()), 1});
      out.push_back(TcpRow{state, table_address(l), table_port(local.port()), table_address(r),
                           table_port(remote.port()), core_pid});
    }
    return out;
  }

  std::size_t accepted() const { return accepted_; }
  const std::vector<SeenRequest>& requests() const { return requests_; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.line);
    return out;
  }
  bool saw_close() const { return saw_close_; }

 private:
  using tcp = boost::asio::ip::tcp;

  // Waits for connections rather than accepting them in the background (where the system may
  // take a connection for an accept whose completion has not run yet), so that a look at the
  // table can take in at once everything the system has established.
  common::async::Awaitable<void> serve() {
    for (;;) {
      auto [error] = co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                                   common::async::as_tuple_awaitable);
      if (error) co_return;
      take_established();
    }
  }

  void take_established() {
    if (!serving_) return;
    for (;;) {
      boost::system::error_code error;
      tcp::socket socket = acceptor_.accept(error);
      if (error) return;
      take(std::move(socket));
    }
  }

  void take(tcp::socket socket) {
    const std::size_t id = accepted_++;
    open_->emplace(id, std::make_pair(socket.local_endpoint(), socket.remote_endpoint()));
    boost::asio::co_spawn(acceptor_.get_executor(), answer(std::move(socket), router_, id),
                          boost::asio::detached);
  }

  using OpenConnections = std::map<std::size_t, std::pair<tcp::endpoint, tcp::endpoint>>;

  // Takes the connection out of the table when the answer ends and closes its socket (also when
  // the scheduler drops an unfinished answer after this object is gone).
  struct OpenEntry {
    std::shared_ptr<OpenConnections> open;
    std::size_t id;
    ~OpenEntry() { open->erase(id); }
  };

  common::async::Awaitable<void> answer(tcp::socket socket, Router router, std::size_t id) {
    namespace asio = boost::asio;
    const OpenEntry entry{open_, id};
    asio::streambuf in;
    auto [read_error, n] =
        co_await asio::async_read_until(socket, in, "\r\n\r\n", common::async::as_tuple_awaitable);
    if (read_error) co_return;
    SeenRequest seen;
    seen.head.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    in.consume(n);
    seen.line = seen.head.substr(0, seen.head.find(" HTTP/1.1"));
    const auto length_at = seen.head.find("Content-Length: ");
    if (length_at != std::string::npos) {
      const std::size_t length = std::stoul(seen.head.substr(length_at + 16));
      if (in.size() < length) {
        auto [body_error, got] =
            co_await asio::async_read(socket, in, asio::transfer_exactly(length - in.size()),
                                      common::async::as_tuple_awaitable);
        if (body_error) co_return;
      }
      seen.body.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + length);
    }
    requests_.push_back(seen);
    const ServerScript script = router(seen);
    if (script.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), script.delay);
      co_await timer.async_wait(common::async::as_tuple_awaitable);
    }
    co_await asio::async_write(socket, asio::buffer(script.answer),
                               common::async::as_tuple_awaitable);
    if (script.hold_open) {
      char byte;
      auto [eof, got] = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                        common::async::as_tuple_awaitable);
      if (eof) saw_close_ = true;
    }
  }

  tcp::acceptor acceptor_;
  Router router_;
  bool serving_ = false;
  std::size_t accepted_ = 0;
  std::shared_ptr<OpenConnections> open_ = std::make_shared<OpenConnections>();
  std::vector<SeenRequest> requests_;
  bool saw_close_ = false;
};

}  // namespace managed_v3::controller::testing
