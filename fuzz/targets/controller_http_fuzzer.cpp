// One HTTP/1.1 exchange with the core's controller over an in-memory stream: the answer head and
// body handling, the status and Content-Length checks, and the body collection in whole and line
// mode.
//
// Input: one byte of settings (line mode, body limit, whether the liveness check fails at some
// step, or a direct comparison of the length check and the body collector with plain readings),
// one byte for the stream's read size, then the answer the core sends. The request must go out
// exactly as fixed; a success must come from a 2xx answer and respect the limit and the line
// mode, and with a plain Content-Length framing carry exactly the announced body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/_experimental/test/stream.hpp>

#include "managed_v3/controller/answer_checks.h"
#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/http_exchange.h"
#include "support/check.h"
#include "support/run_awaitable.h"

namespace {

using namespace managed_v3::controller;
using fuzz::check;

constexpr std::uint64_t kLimits[] = {0, 1, 2, 16, 100, 4096, 65536, 2097152};
const std::string kSecret(64, 'a');

// ---- Plain readings ----

std::optional<std::uint64_t> reference_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  // Leading zeros are allowed: the value, not the length, must fit in 64 bits.
  unsigned __int128 number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > UINT64_MAX) return std::nullopt;
  }
  return static_cast<std::uint64_t>(number);
}

struct Collected {
  bool within_limit = true;
  bool ready = false;
  std::string result;
};

// Whole mode: every byte up to the limit. Line mode: the n-th line with its line feed, provided
// the bytes up to its end stay within the limit.
Collected reference_collect(std::string_view body, std::uint64_t limit, std::uint32_t lines) {
  Collected out;
  if (lines == 0) {
    out.within_limit = body.size() <= limit;
    out.ready = out.within_limit;
    out.result = body;
    return out;
  }
  std::size_t line_start = 0;
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i + 1 > limit) {
      out.within_limit = false;
      return out;
    }
    if (body[i] != '\n') continue;
    if (++seen == lines) {
      out.ready = true;
      out.result = body.substr(line_start, i + 1 - line_start);
      return out;
    }
    line_start = i + 1;
  }
  return out;
}

void check_direct(std::uint8_t settings, std::uint8_t cut, std::string_view input) {
  const std::uint64_t limit = kLimits[(settings >> 2) & 7];
  const std::uint32_t lines = settings & 3;
  const auto length = reference_content_length(input);
  check(content_length_within(input, limit) == (length && *length <= limit),
        "the Content-Length check agrees with its rule");

  BodyCollector collector(limit, lines);
  bool within = true;
  const std::size_t step = cut == 0 ? input.size() + 1 : cut;
  for (std::size_t at = 0; at < input.size() && within; at += step) {
    within = collector.take(input.substr(at, step));
  }
  const Collected expected = reference_collect(input, limit, lines);
  check(within == expected.within_limit, "the collector stops exactly past the limit");
  if (!within) return;
  check(collector.result_ready(true) == expected.ready, "the collector's result is ready");
  if (expected.ready) check(collector.take_result() == expected.result, "the collected result");
}

// The status of the first line "HTTP/1.x NNN ...", if it has that shape.
std::optional<int> status_of(std::string_view answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.") || answer[8] != ' ') {
    return std::nullopt;
  }
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return std::nullopt;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The body of an answer framed by one plain Content-Length field and nothing else that bears on
// the framing; none for any other answer.
std::optional<std::string> plain_framed_body(std::string_view answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view head = answer.substr(0, head_end + 2);
  std::optional<std::uint64_t> length;
  head.remove_prefix(head.find("\r\n") + 2);
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.empty() || line[0] == ' ' || line[0] == '\t') {
      return std::nullopt;
    }
    const std::string name = lower(line.substr(0, colon));
    if (name == "transfer-encoding") return std::nullopt;
    if (name != "content-length") continue;
    if (length) return std::nullopt;
    length = reference_content_length(trim(line.substr(colon + 1)));
    if (!length) return std::nullopt;
  }
  if (!length) return std::nullopt;
  const std::string_view rest = answer.substr(head_end + 4);
  if (rest.size() < *length) return std::nullopt;
  return std::string(rest.substr(0, *length));
}

const std::string kExpectedRequest =
    "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kSecret +
    "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";

void check_exchange(std::uint8_t settings, std::uint8_t read_size, std::string_view answer) {
  const std::uint64_t limit = kLimits[(settings >> 2) & 7];
  const std::uint32_t lines = settings & 3;
  // 0: always alive; otherwise the n-th liveness check fails.
  const unsigned failing_check = (settings >> 5) & 3;

  boost::asio::io_context context;
  boost::beast::test::stream client(context), server(context);
  client.connect(server);
  if (read_size != 0) client.read_size(read_size);
  client.append(std::string_view(answer.data(), answer.size()));
  server.close();

  unsigned checks = 0;
  bool cancelled = false;
  const detail::Liveness alive = [&]() -> common::IoResult<void> {
    if (++checks == failing_check) {
      cancelled = true;
      return common::fail(generation_cancelled());
    }
    return {};
  };
  const detail::Exchange exchange{Method::get, "/version", kSecret, {}, limit, lines};
  const auto result = fuzz::run_awaitable<common::IoResult<std::string>>(
      context, [&] { return detail::exchange(client, exchange, alive); });
  check(result.has_value(), "the exchange ends when the answer has ended");

  if (cancelled) {
    check(!result->ok() && result->error().text == "controller_generation_cancelled",
          "a failed liveness check ends the exchange");
    return;
  }
  check(std::string(server.str()) == kExpectedRequest, "the request goes out exactly as fixed");

  const auto status = status_of(answer);
  if (!result->ok()) {
    if (const auto refused = refused_status(result->error())) {
      check(status == *refused && (*refused < 200 || *refused > 299),
            "a refusal carries the answer's status outside 2xx");
    } else {
      check(result->error().text == "controller_failed", "any other failure is controller_failed");
    }
    return;
  }
  check(status && *status >= 200 && *status <= 299, "a success comes from a 2xx answer");
  const std::string& got = **result;
  check(got.size() <= limit, "a result stays within the limit");
  if (lines > 0) {
    check(!got.empty() && got.back() == '\n' && got.find('\n') == got.size() - 1,
          "line mode returns one whole line");
  } else if (*status != 204) {
    if (const auto body = plain_framed_body(answer)) {
      check(got == *body, "the body is exactly what Content-Length announced");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  if ((data[0] & 0x80) != 0) {
    check_direct(data[0], data[1], rest);
  } else {
    check_exchange(data[0], data[1], rest);
  }
  return 0;
}
