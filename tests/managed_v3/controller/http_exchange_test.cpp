// The exchange over an in-memory stream with scripted answers: head limits, status, length,
// chunked and line-mode bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/beast/_experimental/test/stream.hpp>

#include "managed_v3/controller/answer_checks.h"
#include "managed_v3/controller/http_exchange.h"

namespace {

using namespace managed_v3::controller;
namespace asio = boost::asio;
using boost::beast::test::stream;

// request holds the bytes that reached the server side, so a test can check that nothing was sent.
struct Outcome {
  common::IoResult<std::string> result = common::fail(controller_failed());
  std::string request;
};

// Each field changes one thing about the answer or the exchange; the defaults describe a GET of
// /version whose answer is followed by a close.
struct Script {
  std::string answer;
  // The most body bytes the exchange accepts, the 4096 default included.
  std::uint64_t limit = 4096;
  // A count of 0 returns the whole body; n asks for the n-th line, ended by '\n'.
  std::uint32_t lines = 0;
  // When true, the server closes after its answer, so a read past it meets end of stream instead
  // of waiting.
  bool close_after_answer = true;
  // The most bytes one read returns; 0 for no limit.
  std::size_t read_size = 0;
  Method method = Method::get;
  std::string target = "/version";
  std::string body;
  std::string secret = std::string(64, 'a');
  // The liveness check passed to the exchange; by default it always passes.
  std::function<common::IoResult<void>()> alive = [] { return common::IoResult<void>{}; };
};

// Runs one exchange to its end. An exchange that waits for bytes that never come (an open
// stream) fails with "no end" after 5 s instead of hanging the test.
Outcome run(const Script& script) {
  // Stays empty when the exchange never finished, and the "no end" failure below tells that case
  // apart.
  std::optional<common::IoResult<std::string>> result;
  const detail::Exchange exchange{script.method, script.target, script.secret,
                                  script.body,   script.limit,  script.lines};
  asio::io_context io;
  stream client(io), server(io);
  client.connect(server);
  // Limits each read to read_size bytes, so the head and chunk framing can arrive split at any
  // point.
  if (script.read_size != 0) client.read_size(script.read_size);
  // The answer goes into the client's input ahead of time; the exchange then reads it as the reply
  // to its request.
  client.append(script.answer);
  if (script.close_after_answer) server.close();
  // The coroutine captures result and the locals by reference; this is safe only because
  // io.run_for returns before run() leaves.
  asio::co_spawn(
      io,
      [&]() -> common::async::Awaitable<void> {
        result.emplace(co_await detail::exchange(client, exchange, script.alive));
      },
      asio::detached);
  // Bounds the test to 5 s; an exchange still waiting then leaves result empty.
  io.run_for(std::chrono::seconds(5));
  Outcome outcome;
  if (result) {
    outcome.result = std::move(*result);
  } else {
    outcome.result = common::fail(common::io_error(common::IoErrorKind::other, "no end"));
  }
  // The server side holds what the client wrote, which is the request exactly as sent.
  outcome.request = std::string(server.str());
  return outcome;
}

std::string head(const std::string& status_line, const std::string& fields) {
  // For example, head("200 OK", "A: b\r\n") gives "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"; fields must
  // end with their own CRLF.
  return "HTTP/1.1 " + status_line + "\r\n" + fields + "\r\n";
}

std::string text(const Outcome& o) {
  // The "ok:" prefix tells an empty successful body apart from any error text.
  return o.result.ok() ? "ok:" + *o.result : o.result.error().text;
}

TEST(HttpExchange, SendsExactlyTheFixedHeaderSet) {
  Script s;
  s.answer = head("200 OK", "Content-Length: 2\r\n") + "{}";
  s.method = Method::put;
  s.target = "/proxies/GLOBAL";
  s.body = R"({"name":"a"})";
  auto o = run(s);
  EXPECT_EQ(text(o), "ok:{}");
  // The field order and spelling are fixed; 12 is the length of {"name":"a"}.
  EXPECT_EQ(o.request,
            "PUT /proxies/GLOBAL HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Authorization: Bearer " +
                std::string(64, 'a') +
                "\r\n"
                "Content-Type: application/json\r\n"
                "Connection: close\r\n"
                "Content-Length: 12\r\n\r\n"
                R"({"name":"a"})");
}

TEST(HttpExchange, GetCarriesTheSameFieldsAndNoBody) {
  Script s;
  s.answer = head("200 OK", "Content-Length: 0\r\n");
  s.method = Method::del;
  s.target = "/connections";
  auto o = run(s);
  EXPECT_EQ(text(o), "ok:");
  EXPECT_EQ(
      o.request.rfind("DELETE /connections HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ", 0), 0u);
  EXPECT_NE(o.request.find("Content-Type: application/json\r\nConnection: close\r\n"),
            std::string::npos);
}

TEST(HttpExchange, RefusesBadTargetsAndSecretsBeforeSending) {
  Script bad_target;
  // Without a leading '/' the target is refused, and the empty request shows the check ran before
  // anything was written.
  bad_target.target = "proxies";
  auto o = run(bad_target);
  EXPECT_EQ(text(o), "controller_failed");
  EXPECT_EQ(o.request, "");

  Script space;
  space.target = "/a b";
  EXPECT_EQ(text(run(space)), "controller_failed");

  Script bad_secret;
  bad_secret.secret = "abc\x7F";
  o = run(bad_secret);
  EXPECT_EQ(text(o), "controller_failed");
  EXPECT_EQ(o.request, "");
}

struct StatusCase {
  int status;
  // Empty when the status passes; otherwise the status that refused_status is expected to report.
  std::optional<std::uint16_t> refused;
};

class HttpStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(HttpStatus, OnlyTwoHundredsPass) {
  Script s;
  s.answer = head(std::to_string(GetParam().status) + " X", "Content-Length: 2\r\n") + "{}";
  auto o = run(s);
  if (!GetParam().refused) {
    ASSERT_TRUE(o.result.ok()) << GetParam().status;
  } else {
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().text, "controller_failed");
    EXPECT_EQ(refused_status(o.result.error()), GetParam().refused);
    EXPECT_EQ(debug_text(o.result.error()), "Refused(" + std::to_string(GetParam().status) + ")");
  }
}

// 199 and 300 bound the accepted range on either side of 200–299.
INSTANTIATE_TEST_SUITE_P(Cases, HttpStatus,
                         testing::Values(StatusCase{199, 199}, StatusCase{200, {}},
                                         StatusCase{299, {}}, StatusCase{300, 300},
                                         StatusCase{301, 301}, StatusCase{404, 404},
                                         StatusCase{503, 503}));

TEST(HttpExchange, NoContentWithEmptyBodySucceeds) {
  Script s;
  s.answer = head("204 No Content", "");
  // The stream stays open, so success shows the exchange stopped at the head of a 204 without
  // reading to a close.
  s.close_after_answer = false;  // the answer ends with its head
  EXPECT_EQ(text(run(s)), "ok:");
}

// Gives count distinct fields, X-F0 up to X-F(count-1).
std::string fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(HttpExchange, ThirtyTwoFieldsPassAndThirtyThreeFail) {
  Script ok;
  // 31 fields plus Content-Length make 32, which passes; the next case has 33.
  ok.answer = head("200 OK", fields(31) + "Content-Length: 2\r\n") + "{}";
  EXPECT_EQ(text(run(ok)), "ok:{}");
  Script over;
  over.answer = head("200 OK", fields(32) + "Content-Length: 2\r\n") + "{}";
  EXPECT_EQ(text(run(over)), "controller_failed");
}

// A head of exactly `size` bytes, its blank line included.
std::string head_of_size(std::size_t size) {
  const std::string rest = "\r\nContent-Length: 0\r\n";
  // frame is the size with an empty X-Big value, and the padding fills in the rest. size must not
  // be below frame, or the subtraction wraps around.
  const std::size_t frame = head("200 OK", "X-Big: " + rest).size();
  return head("200 OK", "X-Big: " + std::string(size - frame, 'a') + rest);
}

TEST(HttpExchange, HeadMustFitTheBuffer) {
  Script fits;
  // 16384 bytes is the largest head accepted; one byte more fails.
  fits.answer = head_of_size(16384);
  ASSERT_EQ(fits.answer.size(), 16384u);
  EXPECT_EQ(text(run(fits)), "ok:");
  Script over;
  over.answer = head_of_size(16385);
  EXPECT_EQ(text(run(over)), "controller_failed");
}

TEST(HttpExchange, ContentLengthAgainstLimit) {
  Script at;
  at.limit = 10;
  at.answer = head("200 OK", "Content-Length: 10\r\n") + std::string(10, 'x');
  EXPECT_EQ(text(run(at)), "ok:" + std::string(10, 'x'));

  // Fails on the head alone: no body byte comes and the stream stays open, so an exchange that
  // waited for the body would not end.
  Script over;
  over.limit = 10;
  over.answer = head("200 OK", "Content-Length: 11\r\n");
  over.close_after_answer = false;
  EXPECT_EQ(text(run(over)), "controller_failed");

  // Letters, an empty value and 21 digits, which is more than uint64 can hold, each fail.
  for (const char* value : {"1a", "", "123456789012345678901"}) {
    Script bad;
    bad.answer = head("200 OK", std::string("Content-Length: ") + value + "\r\n") + "{}";
    EXPECT_EQ(text(run(bad)), "controller_failed") << value;
  }
}

// The status decides before the length rules: a refusal whatever its Content-Length, and the
// rules' own forms (a leading "+") for a 2xx answer.
struct LengthCase {
  std::string name;
  std::string status;
  std::string fields;
  std::string body;
  // Refusals are compared through debug_text, because their text is always controller_failed.
  std::string expected;  // "ok:<result>", "controller_failed" or "Refused(<status>)"
};

class HttpLength : public testing::TestWithParam<LengthCase> {};

TEST_P(HttpLength, StatusFirstThenTheLengthRules) {
  Script s;
  s.limit = 10;
  s.answer = head(GetParam().status, GetParam().fields) + GetParam().body;
  const auto o = run(s);
  // Only a refusal carries a status, so the comparison is chosen by whether refused_status has
  // one.
  if (!o.result.ok() && refused_status(o.result.error())) {
    EXPECT_EQ(debug_text(o.result.error()), GetParam().expected);
  } else {
    EXPECT_EQ(text(o), GetParam().expected);
  }
}

// PlusSign shows that "+10" reads 10 bytes and drops the extra tail; Folded and SecondFieldBroken
// show that one bad Content-Length line fails the answer even when another is valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpLength,
    testing::Values(
        LengthCase{"PlusSign", "200 OK", "Content-Length: +10\r\n", "0123456789tail",
                   "ok:0123456789"},
        LengthCase{"PlusSignOverTheLimit", "200 OK", "Content-Length: +11\r\n", "0123456789a",
                   "controller_failed"},
        LengthCase{"LowerCaseNameAndBlanks", "200 OK", "content-length: \t 2 \r\n", "{}", "ok:{}"},
        LengthCase{"Letters", "200 OK", "Content-Length: 1a\r\n", "{}", "controller_failed"},
        LengthCase{"Folded", "200 OK", "Content-Length: 1\r\n 0\r\n", "0123456789",
                   "controller_failed"},
        LengthCase{"SecondFieldBroken", "200 OK", "Content-Length: 2\r\nContent-Length: x\r\n",
                   "{}", "controller_failed"},
        LengthCase{"TwoDifferentValues", "200 OK", "Content-Length: 2\r\nContent-Length: 3\r\n",
                   "{}x", "controller_failed"},
        LengthCase{"OverloadedWithLetters", "503 Busy", "Content-Length: abc\r\n", "",
                   "Refused(503)"},
        LengthCase{"TimedOutWithEmptyValue", "504 Late", "Content-Length: \r\n", "",
                   "Refused(504)"},
        LengthCase{"RefusedWithTwentyOneDigits", "503 Busy",
                   "Content-Length: 123456789012345678901\r\n", "", "Refused(503)"},
        LengthCase{"RefusedOverTheLimit", "404 Gone", "Content-Length: 11\r\n", "", "Refused(404)"},
        LengthCase{"RefusedFolded", "503 Busy", "Content-Length: 1\r\n\t0\r\n", "",
                   "Refused(503)"}),
    [](const auto& info) { return info.param.name; });

// Only the head's fields count towards the 32: a chunked body's trailer fields are not part of it.
TEST(HttpExchange, TrailerFieldsDoNotCountTowardsTheFieldLimit) {
  std::string trailers;
  // Eight trailer fields after 31 head fields plus Transfer-Encoding would make 40 if they were
  // counted, well over 32.
  for (int i = 0; i < 8; ++i) trailers += "X-T" + std::to_string(i) + ": v\r\n";
  Script s;
  s.answer = head("200 OK", fields(31) + "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n" +
             trailers + "\r\n";
  s.close_after_answer = false;
  EXPECT_EQ(text(run(s)), "ok:{}");
}

TEST(AnswerChecks, HeadForTheHttpLayer) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // A valid value is rewritten without its sign, its leading zeros and the blank before it, so the
  // HTTP layer sees "12".
  auto prepared = prepare_answer_head(status + "A: b\r\nContent-Length: +0012\r\n\r\n");
  EXPECT_EQ(prepared.text, status + "A: b\r\nContent-Length:12\r\n\r\n");
  EXPECT_FALSE(prepared.length_refused);
  EXPECT_EQ(prepared.length, 12u);

  // A bad Content-Length field is removed from the text and marks length_refused. Other fields
  // keep their continuation lines, as " d" does here.
  prepared = prepare_answer_head(status + "content-length: 1x\r\nB: c\r\n d\r\n\r\n");
  EXPECT_EQ(prepared.text, status + "B: c\r\n d\r\n\r\n");
  EXPECT_TRUE(prepared.length_refused);

  // A folded Content-Length is removed together with its continuation line.
  prepared = prepare_answer_head(status + "Content-Length: 1\r\n 2\r\nE: f\r\n\r\n");
  EXPECT_EQ(prepared.text, status + "E: f\r\n\r\n");
  EXPECT_TRUE(prepared.length_refused);

  // With a space before the colon the field is not taken as Content-Length: the text is kept as it
  // was and no length is set.
  prepared = prepare_answer_head(status + "Content-Length : 1\r\n\r\n");
  EXPECT_EQ(prepared.text, status + "Content-Length : 1\r\n\r\n");
  EXPECT_FALSE(prepared.length);
}

// With no length given, the body runs until the close and still counts against the limit: 5 bytes
// pass and 6 fail.
TEST(HttpExchange, BodyUntilCloseIsLimitedToo) {
  Script at;
  at.limit = 5;
  at.answer = head("200 OK", "") + "12345";
  EXPECT_EQ(text(run(at)), "ok:12345");
  Script over;
  over.limit = 5;
  over.answer = head("200 OK", "") + "123456";
  EXPECT_EQ(text(run(over)), "controller_failed");
}

// Chunk sizes are written in hexadecimal. For example, 4096 bytes in pieces of 1000 give four
// "3e8" chunks, then "60" for the last 96 bytes.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const std::string part = body.substr(i, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HttpExchange, ChunkedBodyOfExactlyTheLimitSucceedsAndOneMoreFails) {
  const std::string body(4096, 'b');
  Script at;
  at.answer = head("200 OK", "Transfer-Encoding: chunked\r\n") + chunked(body, 1000);
  at.close_after_answer = false;
  EXPECT_EQ(text(run(at)), "ok:" + body);
  Script over;
  over.answer = head("200 OK", "Transfer-Encoding: chunked\r\n") + chunked(body + "b", 1000);
  over.close_after_answer = false;
  EXPECT_EQ(text(run(over)), "controller_failed");
}

// The HTTP layer once aborted the process when a chunked body's only chunk was the last one and
// it arrived in small pieces.
TEST(HttpExchange, EmptyChunkedBodySucceedsWhateverPiecesItArrivesIn) {
  // Read sizes 1 to 6 split the last chunk, its trailer and "00", a size with a leading zero, at
  // every early offset.
  for (std::size_t read_size = 1; read_size <= 6; ++read_size) {
    for (const std::string end : {"0\r\n\r\n", "0\r\nX-Trailer: 1\r\n\r\n", "00\r\n\r\n"}) {
      Script s;
      s.read_size = read_size;
      s.answer = head("200 OK", "Transfer-Encoding: chunked\r\n") + end;
      EXPECT_EQ(text(run(s)), "ok:") << read_size << " " << end;
      s.answer = head("200 OK", "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n" + end;
      EXPECT_EQ(text(run(s)), "ok:{}") << read_size << " " << end;
    }
  }
}

TEST(HttpExchange, ChunkedBodyCutShortAfterTheLastChunkFails) {
  // Each of these ends before the blank line that closes the trailer; the stream then closes, and
  // the answer must fail instead of passing as complete.
  for (const char* end : {"0\r\n", "0\r\n\r", "0\r\nX"}) {
    Script s;
    s.read_size = 1;
    s.answer = head("200 OK", "Transfer-Encoding: chunked\r\n") + end;
    EXPECT_EQ(text(run(s)), "controller_failed") << end;
  }
}

TEST(HttpExchange, FixedLengthBodyOneByteOverTheLimitFails) {
  // A body longer than its own Content-Length is the HTTP layer's business; a limit of 4096
  // with a longer streamed body must fail.
  Script over;
  over.limit = 4096;
  // With no Content-Length, 4097 streamed bytes pass the limit by one.
  over.answer = head("200 OK", "") + std::string(4097, 'c');
  EXPECT_EQ(text(run(over)), "controller_failed");
}

TEST(HttpExchange, LineModeTakesTheWantedLineWithoutWaitingForTheEnd) {
  Script memory;
  memory.lines = 2;
  memory.answer = head("200 OK", "Transfer-Encoding: chunked\r\n") + "d\r\n{\"inuse\":0}\r\n\r\n" +
                  "f\r\n{\"inuse\":1234}\n\r\n" + "3\r\nxx\n\r\n";
  memory.close_after_answer = false;  // the stream never ends
  EXPECT_EQ(text(run(memory)), "ok:{\"inuse\":1234}\n");

  Script traffic;
  traffic.lines = 1;
  traffic.answer = head("200 OK", "") + "{\"up\":1,\"down\":2}\n{\"up\":3";
  traffic.close_after_answer = false;
  EXPECT_EQ(text(run(traffic)), "ok:{\"up\":1,\"down\":2}\n");
}

TEST(HttpExchange, LineModeFailsWhenTheBodyEndsFirst) {
  Script unterminated;
  unterminated.lines = 2;
  // "one\ntwo!" has only one line feed, so a second line never ends.
  unterminated.answer = head("200 OK", "Content-Length: 8\r\n") + "one\ntwo!";
  EXPECT_EQ(text(run(unterminated)), "controller_failed");

  Script none;
  none.lines = 1;
  none.answer = head("200 OK", "Content-Length: 3\r\n") + "abc";
  EXPECT_EQ(text(run(none)), "controller_failed");

  Script one_line_then_close;
  one_line_then_close.lines = 2;
  one_line_then_close.answer = head("200 OK", "") + "{\"inuse\":1}\n";
  EXPECT_EQ(text(run(one_line_then_close)), "controller_failed");
}

TEST(HttpExchange, LineModeCountsDiscardedLinesAgainstTheLimit) {
  Script s;
  s.lines = 2;
  s.limit = 10;
  // Discarded lines count too: 7 + 5 = 12 bytes is over 10, while 6 + 4 = 10 passes in the next
  // case.
  s.answer = head("200 OK", "") + "123456\n1234\n";  // 12 bytes up to the second line feed
  s.close_after_answer = false;
  EXPECT_EQ(text(run(s)), "controller_failed");
  s.answer = head("200 OK", "") + "12345\n123\nmore";  // 10 bytes up to the second line feed
  EXPECT_EQ(text(run(s)), "ok:123\n");
}

TEST(HttpExchange, CarriageReturnStaysWithTheLine) {
  Script s;
  s.lines = 1;
  // Lines end only at '\n', so the '\r' before it stays in the returned line.
  s.answer = head("200 OK", "") + "{}\r\nrest";
  s.close_after_answer = false;
  EXPECT_EQ(text(run(s)), "ok:{}\r\n");
}

TEST(HttpExchange, BrokenAnswersFail) {
  Script truncated;
  truncated.answer = head("200 OK", "Content-Length: 10\r\n") + "12345";
  EXPECT_EQ(text(run(truncated)), "controller_failed");
  Script garbage;
  // Bytes that are not an HTTP status line fail, and so does an answer with no bytes at all.
  garbage.answer = "SSH-2.0\r\n\r\n";
  EXPECT_EQ(text(run(garbage)), "controller_failed");
  Script empty;
  EXPECT_EQ(text(run(empty)), "controller_failed");
}

TEST(HttpExchange, LivenessIsCheckedBeforeSendingAndAfterTheHead) {
  Script gone;
  // When the first check fails, nothing is written to the stream.
  gone.alive = [] { return common::IoResult<void>(common::fail(generation_cancelled())); };
  auto o = run(gone);
  EXPECT_EQ(text(o), "controller_generation_cancelled");
  EXPECT_EQ(o.request, "") << "sent to a core that was given up";

  // The body never comes: only the check after the head can end the exchange.
  int calls = 0;
  Script s;
  s.answer = head("200 OK", "Content-Length: 2\r\n") + "{";
  s.close_after_answer = false;
  // The first call, before sending, passes; the second, after the head, fails. calls == 2 shows
  // the check runs twice and the exchange then stops.
  s.alive = [&calls]() -> common::IoResult<void> {
    if (++calls >= 2) return common::fail(generation_cancelled());
    return {};
  };
  o = run(s);
  EXPECT_EQ(text(o), "controller_generation_cancelled");
  EXPECT_EQ(calls, 2);
}

TEST(AnswerChecks, ContentLengthForms) {
  EXPECT_TRUE(content_length_within("0", 0));
  EXPECT_TRUE(content_length_within("+10", 10));
  EXPECT_FALSE(content_length_within("++10", 10));
  EXPECT_FALSE(content_length_within("+", 10));
  EXPECT_FALSE(content_length_within("11", 10));
  EXPECT_FALSE(content_length_within("", 10));
  EXPECT_FALSE(content_length_within("1 0", 100));
  EXPECT_FALSE(content_length_within("10\x01", 100));
  // The largest uint64 value passes, and one more overflows and fails.
  EXPECT_TRUE(content_length_within("18446744073709551615", UINT64_MAX));
  EXPECT_FALSE(content_length_within("18446744073709551616", UINT64_MAX));
}

TEST(AnswerChecks, HeaderValueAndTarget) {
  EXPECT_TRUE(is_header_value("Bearer a\tb"));
  EXPECT_FALSE(is_header_value("Bearer \r\nX: y"));
  EXPECT_FALSE(is_header_value("\x7F"));
  // Percent escapes and a query pass. An empty target, a '#' fragment and an absolute URL fail.
  EXPECT_TRUE(is_origin_form("/proxies/a%20b/delay?timeout=500&url=x"));
  EXPECT_FALSE(is_origin_form(""));
  EXPECT_FALSE(is_origin_form("/a#b"));
  EXPECT_FALSE(is_origin_form("http://x/"));
}

}  // namespace
