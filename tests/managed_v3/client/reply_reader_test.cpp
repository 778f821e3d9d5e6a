/*
 * Checks the client's reader of service replies in three ways. Every encoded reply must read back
 * as the envelope it came from. Each accepted layout of the same content, including tagged
 * objects, tag-and-data arrays, explicit nulls, key order and surrounding whitespace, must decode
 * to the same reply. A long list of malformed results and envelopes must be refused. Small
 * builders splice a fixed token and a result text into envelope text, so that each case lists only
 * the part under test.
 */
#include "managed_v3/client/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "managed_v3/protocol/reply_json.h"

namespace managed_v3::client {
namespace {

// The token object spliced into every hand-written envelope. It decodes to StateToken{"svc-1", 2,
// 5}, the token the expected replies use.
constexpr const char* kToken = R"({"service_instance":"svc-1","generation":2,"intent_epoch":5})";

// An envelope around a result text.
std::string with_result(const std::string& result) {
  // Wraps the result text in a protocol-3 envelope with request_id 1. The result is pasted in raw,
  // so malformed result text reaches the reader unchanged.
  return std::string(R"({"protocol":3,"request_id":1,"token":)") + kToken + R"(,"result":)" +
         result + "}";
}

// A status record with only the token and lifecycle "ready". The rest argument is pasted before
// the closing brace, so it must begin with a comma, for example ",\"extra\":1".
std::string status_text(const std::string& rest = "") {
  return std::string(R"({"token":)") + kToken + R"(,"lifecycle":"ready")" + rest + "}";
}

// A read failure is reported through EXPECT, and a default Reply is returned so the remaining
// cases still run.
Reply reply_of(const std::string& body) {
  auto envelope = read_response_envelope(body);
  EXPECT_TRUE(envelope.has_value()) << body;
  return envelope ? envelope->result : Reply{};
}

// Round trip: each reply is encoded by the service-side encoder and then read back by the client
// reader.
TEST(ReplyReader, ReadsEveryReplyTheServiceWrites) {
  const StateToken token{"svc-1", 2, 5};
  // A status with every optional field filled, so that each field's encoding is read back at least
  // once.
  Status status{token,
                Lifecycle::Ready,
                "alpha",
                true,
                ErrorCode::CoreFailed,
                LeaseStatus{400},
                StopReason::ClientExited};
  // The list includes boundary values: 4294967295 is the largest 32-bit unsigned delay, and
  // 18446744073709551615 is the largest 64-bit unsigned metric.
  const std::vector<Reply> replies = {
      Reply{service_capabilities()},
      Reply{status},
      Reply{Status{token, Lifecycle::Stopped, {}, {}, {}, {}, {}}},
      Reply{ApplyResult{ApplyOutcome::RestoredPrevious, status, ErrorCode::Internal}},
      Reply{NodesView{{NodeView{"a", "vless", 12, 1700000000}, NodeView{"b", "ss", {}, {}}},
                      {GroupView{"GLOBAL", {"a", "b"}, "a"}, GroupView{"g", {}, {}}},
                      "a"}},
      Reply{ProbeResult{4294967295u}},
      Reply{Metrics{1, 2, 18446744073709551615ULL, false}},
      Reply{Reply::Done{}},
      Reply{ErrorCode::StaleOperation},
  };
  for (const Reply& reply : replies) {
    // The request id is also the largest 64-bit value, so the reader must keep the full range
    // without passing through a double.
    const ResponseEnvelope envelope{3, 18446744073709551615ULL, token, reply};
    // The encoder limit here is 1 << 20 = 1048576 bytes, far above any of these replies.
    auto text = encode_response_envelope(envelope, 1 << 20);
    ASSERT_TRUE(text.ok());
    auto read = read_response_envelope(*text);
    ASSERT_TRUE(read.has_value()) << *text;
    EXPECT_EQ(*read, envelope) << *text;
  }
}

// Each body below must decode to the same Reply as the other bodies that share its expected value.
TEST(ReplyReader, LayoutsOfTheSameContentDecodeAlike) {
  const Reply done{Reply::Done{}};
  const Reply busy{ErrorCode::Busy};
  Status bare{StateToken{"svc-1", 2, 5}, Lifecycle::Ready, {}, {}, {}, {}, {}};
  // Tags are accepted as a string, as a single-key object such as {"done":null}, or as the first
  // element of a two-element array. A null data field may be written or left out. A status written
  // with five explicit nulls equals one with those keys absent.
  const struct {
    std::string body;
    Reply expected;
  } cases[] = {
      {with_result(R"({"type":"done"})"), done},
      {with_result(R"({"type":"done","data":null})"), done},
      {with_result(R"({"data":null,"type":"done"})"), done},
      {with_result(R"(["done",null])"), done},
      {with_result(R"({"type":{"done":null}})"), done},
      {with_result(R"({"type":"error","data":"busy"})"), busy},
      {with_result(R"({"data":{"busy":null},"type":"error"})"), busy},
      {with_result(R"({"type":"status","data":)" + status_text() + "}"), Reply{bare}},
      {with_result(R"({"data":)" + status_text() + R"(,"type":"status"})"), Reply{bare}},
      {with_result(R"({"type":"status","data":)" +
                   status_text(R"(,"selected_node":null,"smart_split":null,"error":null,)"
                               R"("lease":null,"stop_reason":null)") +
                   "}"),
       Reply{bare}},
      {with_result(R"(["status",[)" + std::string(kToken) +
                   R"(,{"ready":null},null,null,null,null,null]])"),
       Reply{bare}},
      // The envelope's keys in another order, and the whole envelope as arrays.
      {std::string(R"({"result":{"type":"done"},"token":)") + kToken +
           R"(,"request_id":1,"protocol":3})",
       done},
      {R"([3,1,["svc-1",2,5],["done",null]])", done},
      {" \t\r\n" + with_result(R"({"type":"done"})") + " \n", done},
  };
  // The body is streamed with each failure, so a failing layout can be seen in the test output.
  for (const auto& c : cases) EXPECT_EQ(reply_of(c.body), c.expected) << c.body;
}

// Every entry must make read_response_envelope return nothing. None may be accepted with defaults.
TEST(ReplyReader, RefusesEveryMalformedReply) {
  const std::string status = status_text();
  // Tags and error names are matched case-sensitively and in lowercase only. Duplicate keys,
  // unknown keys and arrays of the wrong length are refused. delay_ms must be a plain non-negative
  // integer no larger than 4294967295, so 4294967296, -1, 1.0, 1e3 and "5" all fail.
  const char* kRefused[] = {
      // The result's tag and data.
      R"({"type":"done","data":{}})",
      R"({"type":"status","data":null})",
      R"({"type":"nodes"})",
      R"({"type":"error"})",
      R"({"type":"error","data":null})",
      R"({"type":"error","data":"Busy"})",
      R"({"type":"error","data":"BUSY"})",
      R"({"type":"error","data":{"busy":1}})",
      R"({"type":"error","data":{"busy":null,"x":null}})",
      R"({"type":"error","data":{"busy":{}}})",
      R"({"type":"Done"})",
      R"({"type":"unknown","data":null})",
      R"({"type":7})",
      R"({})",
      R"({"data":null})",
      R"({"data":null,"data":null,"type":"done"})",
      R"({"type":"done","type":"done"})",
      R"({"type":"done","data":null,"type":"done"})",
      R"({"type":"done","extra":null})",
      R"([])",
      R"(["done"])",
      R"(["done",null,null])",
      R"([{"done":null},null])",
      R"([6,null])",
      R"("done")",
      // Records inside the result.
      R"({"type":"probe","data":{"delay_ms":4294967296}})",
      R"({"type":"probe","data":{"delay_ms":-1}})",
      R"({"type":"probe","data":{"delay_ms":1.0}})",
      R"({"type":"probe","data":{"delay_ms":1e3}})",
      R"({"type":"probe","data":{"delay_ms":"5"}})",
      R"({"type":"probe","data":{"delay_ms":1,"delay_ms":1}})",
      R"({"type":"probe","data":{"delay_ms":1,"extra":1}})",
      R"({"type":"probe","data":[]})",
      R"({"type":"probe","data":[1,2]})",
      R"({"type":"metrics","data":{"up":1,"down":2,"memory":3,"sampling":"true"}})",
      R"({"type":"nodes","data":{"nodes":[],"groups":[]}})",
      R"({"type":"nodes","data":{"nodes":[],"groups":[],"selected_node":null}})",
      R"({"type":"capabilities","data":{"protocol":65536,"schema":2,"flags":[],"build_version":""}})",
      R"({"type":"capabilities","data":{"protocol":3,"schema":2,"flags":[1],"build_version":""}})",
  };
  // Each refused result is wrapped in an otherwise valid envelope, so the failure can only come
  // from the result.
  for (const char* result : kRefused) {
    EXPECT_FALSE(read_response_envelope(with_result(result)).has_value()) << result;
  }
  const std::string token(kToken);
  // Envelope-level refusals. A status without a lifecycle, or with a null or capitalized one, is
  // refused. A status array needs exactly seven elements, not six or eight. request_id
  // 18446744073709551616 is one past the 64-bit maximum. A token needs all three fields and no
  // fourth. Trailing bytes after the envelope and an empty body are refused as well.
  const std::string kRefusedEnvelopes[] = {
      // Status records.
      with_result(R"({"type":"status","data":{"token":)" + token + "}}"),
      with_result(R"({"type":"status","data":{"token":)" + token + R"(,"lifecycle":null}})"),
      with_result(R"({"type":"status","data":{"token":)" + token + R"(,"lifecycle":"Ready"}})"),
      with_result(R"({"type":"status","data":)" + status_text(R"(,"extra":1)") + "}"),
      with_result(R"({"type":"status","data":)" + status_text(R"(,"error":null,"error":null)") +
                  "}"),
      with_result(R"({"data":)" + status_text(R"(,"extra":1)") + R"(,"type":"status"})"),
      with_result(R"(["status",[)" + token + R"(,"ready",null,null,null,null]])"),
      with_result(R"(["status",[)" + token + R"(,"ready",null,null,null,null,null,null]])"),
      with_result(R"({"type":"status","data":)" +
                  status_text(R"(,"lease":{"remaining_ms":4294967296})") + "}"),
      // The envelope and its token.
      R"({"protocol":65536,"request_id":1,"token":)" + token + R"(,"result":{"type":"done"}})",
      R"({"protocol":3,"request_id":18446744073709551616,"token":)" + token +
          R"(,"result":{"type":"done"}})",
      R"({"protocol":3,"request_id":1,"token":)" + token +
          R"(,"result":{"type":"done"},"extra":1})",
      R"({"protocol":3,"request_id":1,"token":)" + token + "}",
      R"({"protocol":3,"request_id":1,"token":{"service_instance":"s","generation":1},)"
      R"("result":{"type":"done"}})",
      R"({"protocol":3,"request_id":1,"token":["s",1,2,3],"result":{"type":"done"}})",
      R"([3,1,["svc-1",2,5]])",
      with_result(R"({"type":"done"})") + "x",
      with_result(R"({"type":"done"})") + "{}",
      "",
  };
  // Whole bodies are passed as written here, because several of them change the envelope around
  // the result.
  for (const std::string& body : kRefusedEnvelopes) {
    EXPECT_FALSE(read_response_envelope(body).has_value()) << body;
  }
}

}  // namespace
}  // namespace managed_v3::client
