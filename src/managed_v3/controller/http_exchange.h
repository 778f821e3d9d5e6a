#pragma once
// One HTTP/1.1 exchange on a connected stream: build and send the request, read the answer head
// within its buffer and hand it to a bounded parser, check the status and then the length, and
// read the body within its limit.
//
// This header pulls in Beast; include it only from the few translation units that run an
// exchange (the transport and its tests), never from other headers.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/async/asio.h"
#include "common/io_error.h"
#include "managed_v3/controller/answer_checks.h"
#include "managed_v3/controller/controller_request.h"
#include "managed_v3/controller/errors.h"

namespace managed_v3::controller::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// The answer parser: counts the head's fields (not a chunked body's trailer fields), keeps the
// status, and hands body bytes of both framings to the collector, which stops at the limit.
class AnswerParser final : public http::basic_parser<false> {
 public:
  AnswerParser(std::uint64_t limit, std::uint32_t lines) : collector_(limit, lines) {
    header_limit(static_cast<std::uint32_t>(kAnswerHeadBuffer));
    // The collector enforces the limit byte by byte, for both framings.
    body_limit(boost::none);
  }

  std::uint16_t status() const { return status_; }
  BodyCollector& collector() { return collector_; }

  // Beast 1.81 asserts (in builds with assertions) when the first chunk of a chunked body is the
  // last one and the parser is handed exactly four bytes: "0\r\n" and one more. It needs the
  // trailer's end then anyway, so such bytes wait for the next read instead.
  bool must_wait_for_more(std::string_view pending) const {
    return is_header_done() && chunked() && chunk_headers_ == 0 && pending.size() == 4 &&
           pending.starts_with("0\r\n");
  }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status_ = static_cast<std::uint16_t>(code);
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code& ec) override {
    if (!is_header_done() && ++fields_ > kMaxAnswerFields) ec = http::error::header_limit;
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    if (!collector_.take(std::string_view(body.data(), body.size()))) ec = http::error::body_limit;
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {
    ++chunk_headers_;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::uint16_t status_ = 0;
  std::size_t fields_ = 0;
  std::size_t chunk_headers_ = 0;
  BodyCollector collector_;
};

inline http::verb verb_of(Method method) {
  switch (method) {
    case Method::get:
      return http::verb::get;
    case Method::put:
      return http::verb::put;
    case Method::del:
      return http::verb::delete_;
  }
  return http::verb::get;
}

struct Exchange {
  Method method = Method::get;
  std::string_view target;
  std::string_view secret;
  std::string_view body;
  std::uint64_t limit = 0;
  std::uint32_t lines = 0;
};

using Liveness = std::function<common::IoResult<void>()>;

inline std::string_view buffered(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

// Reads until the buffer holds the answer head up to its blank line. The head's size, or 0 when
// it does not fit the buffer or the stream fails or ends first.
template <class Stream>
common::async::Awaitable<std::size_t> read_head(Stream& stream, beast::flat_buffer& buffer) {
  using common::async::as_tuple_awaitable;
  constexpr std::string_view kEnd = "\r\n\r\n";
  std::size_t searched = 0;
  for (;;) {
    const std::string_view data = buffered(buffer);
    const std::size_t end = data.find(kEnd, searched);
    if (end != data.npos) co_return end + kEnd.size();
    searched = data.size() < kEnd.size() ? 0 : data.size() - kEnd.size() + 1;
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return 0;
    auto [read_error, read] =
        co_await stream.async_read_some(buffer.prepare(room), as_tuple_awaitable);
    buffer.commit(read);
    if (read_error && read == 0) co_return 0;
  }
}

// Hands the buffered answer bytes to the parser and reads more until it makes progress, like
// http::async_read_some, except that bytes the parser must not see yet wait for the next read.
template <class Stream>
common::async::Awaitable<beast::error_code> read_some_body(Stream& stream,
                                                           beast::flat_buffer& buffer,
                                                           AnswerParser& parser) {
  using common::async::as_tuple_awaitable;
  for (;;) {
    if (buffer.size() > 0 && !parser.must_wait_for_more(buffered(buffer))) {
      beast::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
    const std::size_t room = std::min<std::size_t>(65536, buffer.max_size() - buffer.size());
    if (room == 0) co_return http::error::buffer_overflow;
    auto [read_error, read] =
        co_await stream.async_read_some(buffer.prepare(room), as_tuple_awaitable);
    buffer.commit(read);
    if (read_error == boost::asio::error::eof) {
      // Held-back bytes never complete a message: the trailer's end is still missing.
      if (buffer.size() > 0 || !parser.got_some()) co_return http::error::partial_message;
      beast::error_code ec;
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_error) co_return read_error;
  }
}

// Runs the exchange on a connected stream. Liveness is tested after each awaited step.
template <class Stream>
common::async::Awaitable<common::IoResult<std::string>> exchange(Stream& stream, Exchange spec,
                                                                 Liveness alive) {
  using common::fail;
  using common::async::as_tuple_awaitable;

  if (auto a = alive(); !a) co_return fail(std::move(a).error());

  if (!is_origin_form(spec.target)) co_return fail(controller_failed());
  std::string authorization = "Bearer ";
  authorization.append(spec.secret);
  if (!is_header_value(authorization)) co_return fail(controller_failed());

  http::request<http::string_body> request{
      verb_of(spec.method), beast::string_view(spec.target.data(), spec.target.size()), 11};
  // Exactly these fields, in this order; the bearer secret never goes to any log.
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, authorization);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.body().assign(spec.body.data(), spec.body.size());
  request.prepare_payload();

  auto [write_error, written] = co_await http::async_write(stream, request, as_tuple_awaitable);
  if (write_error) co_return fail(controller_failed());

  beast::flat_buffer buffer(kAnswerHeadBuffer);
  const std::size_t head_size = co_await read_head(stream, buffer);
  if (head_size == 0) co_return fail(controller_failed());
  const AnswerHead head = prepare_answer_head(buffered(buffer).substr(0, head_size));
  AnswerParser parser(spec.limit, spec.lines);
  beast::error_code head_error;
  parser.put(boost::asio::buffer(head.text), head_error);
  if (head_error || !parser.is_header_done()) co_return fail(controller_failed());
  buffer.consume(head_size);

  if (auto a = alive(); !a) co_return fail(std::move(a).error());

  // The status decides first; the length rules only apply to an answer that passed it.
  const std::uint16_t status = parser.status();
  if (status < 200 || status > 299) co_return fail(refused(status));
  if (head.length_refused || (head.length && *head.length > spec.limit))
    co_return fail(controller_failed());

  while (!parser.is_done() && !parser.collector().line_complete()) {
    if (co_await read_some_body(stream, buffer, parser)) co_return fail(controller_failed());
  }
  if (!parser.collector().result_ready(parser.is_done())) co_return fail(controller_failed());

  if (auto a = alive(); !a) co_return fail(std::move(a).error());
  co_return parser.collector().take_result();
}

}  // namespace managed_v3::controller::detail
