/*
 * Checks that reply_json encodes response envelopes byte for byte. Each reply shape is encoded
 * inside an envelope with a fixed request id and token, then compared with text that envelope_text
 * builds from the same parts. The expected texts are compact, with fields in declaration order and
 * absent optionals written as null. Further tests pin the size limits given to
 * encode_response_envelope, the largest request id, the capability flags and a sample of
 * enumeration wire names.
 */
#include "managed_v3/protocol/reply_json.h"

#include <string>

#include <gtest/gtest.h>

#include "managed_v3/protocol/limits.h"
#include "tests/common/checked.h"

namespace managed_v3 {
namespace {

// The generation is the largest unsigned 64-bit value, so every envelope checks that such a number
// is written digit for digit.
const StateToken kToken{"inst", 18446744073709551615u, 0};
constexpr std::string_view kTokenText =
    R"({"service_instance":"inst","generation":18446744073709551615,"intent_epoch":0})";

// Encodes under the ordinary request limit. On failure the EXPECT records it and an empty string
// is returned, so the comparison that follows fails instead of dereferencing an error.
std::string encode(Reply reply, std::uint64_t request_id = 7) {
  const ResponseEnvelope envelope{kProtocolVersion, request_id, kToken, std::move(reply)};
  auto text = encode_response_envelope(envelope, kOrdinaryRequestLimit);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Builds the expected envelope in the order protocol, request_id, token, result. The request id is
// passed as text, so the largest id can be given without conversion.
std::string envelope_text(std::string_view result, std::string_view request_id = "7") {
  return R"({"protocol":3,"request_id":)" + std::string(request_id) + R"(,"token":)" +
         std::string(kTokenText) + R"(,"result":)" + std::string(result) + "}";
}

Status empty_status() {
  Status status;
  status.token = kToken;
  return status;
}

Status full_status() {
  return Status{kToken,
                Lifecycle::Ready,
                "n\x01/\xC3\xA9",
                true,
                ErrorCode::CoreFailed,
                LeaseStatus{4294967295u},
                StopReason::ClientExited};
}

constexpr std::string_view kFullStatusText =
    R"({"token":{"service_instance":"inst","generation":18446744073709551615,"intent_epoch":0},)"
    R"("lifecycle":"ready","selected_node":"n\u0001/)"
    "\xC3\xA9"
    R"(","smart_split":true,"error":"core_failed","lease":{"remaining_ms":4294967295},)"
    R"("stop_reason":"client_exited"})";

// A default Status with only the token set: the lifecycle is written as stopped and every optional
// field as null.
constexpr std::string_view kEmptyStatusText =
    R"({"token":{"service_instance":"inst","generation":18446744073709551615,"intent_epoch":0},)"
    R"("lifecycle":"stopped","selected_node":null,"smart_split":null,"error":null,"lease":null,)"
    R"("stop_reason":null})";

struct ReplyCase {
  std::string name;
  Reply reply;
  std::string result;
};

// Lets googletest print a failing parameter by its case name instead of its raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class Replies : public testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, AreWrittenCompactlyInDeclarationOrder) {
  EXPECT_EQ(encode(GetParam().reply), envelope_text(GetParam().result));
}

// The last argument names each generated test after its case, so case names must be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryShape, Replies,
    testing::Values(
        ReplyCase{"Capabilities", Reply{service_capabilities()},
                  R"({"type":"capabilities","data":{"protocol":3,"schema":2,"flags":[)"
                  R"("managed_schema_2","client_lease","tun_optional","probe_priority",)"
                  R"("tcp_bound_controller","stop_intent_epoch","typed_runtime_actions",)"
                  R"("apply_busy_pre_admission_v1","owner_ops_v1"],"build_version":"3.0.3"}})"},
        ReplyCase{"StatusFull", Reply{full_status()},
                  R"({"type":"status","data":)" + std::string(kFullStatusText) + "}"},
        ReplyCase{"StatusEmpty", Reply{empty_status()},
                  R"({"type":"status","data":)" + std::string(kEmptyStatusText) + "}"},
        ReplyCase{"Apply",
                  Reply{ApplyResult{ApplyOutcome::RestoredPrevious, empty_status(),
                                    ErrorCode::ControllerFailed}},
                  R"({"type":"apply","data":{"outcome":"restored_previous","status":)" +
                      std::string(kEmptyStatusText) + R"(,"error":"controller_failed"}})"},
        ReplyCase{"ApplyWithoutError",
                  Reply{ApplyResult{ApplyOutcome::Ready, empty_status(), std::nullopt}},
                  R"({"type":"apply","data":{"outcome":"ready","status":)" +
                      std::string(kEmptyStatusText) + R"(,"error":null}})"},
        ReplyCase{"Nodes",
                  Reply{NodesView{{NodeView{"a", "vless", 12, 1700000000},
                                   NodeView{"b\"", "ss", std::nullopt, std::nullopt}},
                                  {GroupView{"GLOBAL", {"a", "b\""}, "a"},
                                   GroupView{"empty", {}, std::nullopt}},
                                  "a"}},
                  R"({"type":"nodes","data":{"nodes":[)"
                  R"({"name":"a","kind":"vless","delay_ms":12,"measured_at_secs":1700000000},)"
                  R"({"name":"b\"","kind":"ss","delay_ms":null,"measured_at_secs":null}],)"
                  R"("groups":[{"name":"GLOBAL","members":["a","b\""],"selected":"a"},)"
                  R"({"name":"empty","members":[],"selected":null}],"selected_node":"a"}})"},
        ReplyCase{"NodesEmpty", Reply{NodesView{}},
                  R"({"type":"nodes","data":{"nodes":[],"groups":[],"selected_node":""}})"},
        ReplyCase{"Probe", Reply{ProbeResult{0}}, R"({"type":"probe","data":{"delay_ms":0}})"},
        ReplyCase{"Metrics", Reply{Metrics{1, 18446744073709551615u, 0, true}},
                  R"({"type":"metrics","data":{"up":1,"down":18446744073709551615,"memory":0,)"
                  R"("sampling":true}})"},
        ReplyCase{"Done", Reply{Reply::Done{}}, R"({"type":"done"})"},
        ReplyCase{"ErrorBusy", Reply{ErrorCode::Busy}, R"({"type":"error","data":"busy"})"},
        ReplyCase{"ErrorUnsupportedProtocol", Reply{ErrorCode::UnsupportedProtocol},
                  R"({"type":"error","data":"unsupported_protocol"})"}),
    [](const auto& info) { return info.param.name; });

// The reply echoes the request id unchanged, even at 18446744073709551615.
TEST(ResponseEnvelope, EchoesTheLargestRequestId) {
  EXPECT_EQ(encode(Reply{Reply::Done{}}, 18446744073709551615u),
            envelope_text(R"({"type":"done"})", "18446744073709551615"));
}

TEST(ResponseEnvelope, TextExactlyAtTheLimitIsWrittenAndOneByteMoreIsNot) {
  // A metrics-limited error reply padded through the token's instance to exactly 4096 bytes.
  ResponseEnvelope envelope{kProtocolVersion, 1, StateToken{"", 1, 1}, Reply{ErrorCode::Busy}};
  // base is the encoded length with an empty instance. Each 'x' needs no JSON escaping and adds
  // exactly one byte, so padding by kReadMetricsReplyLimit minus base gives a text of exactly the
  // limit. For example, a base of 100 gets 3996 x's.
  const std::size_t base =
      test_support::value_of(encode_response_envelope(envelope, kOrdinaryRequestLimit)).size();
  envelope.token.service_instance.assign(kReadMetricsReplyLimit - base, 'x');
  const auto exact = encode_response_envelope(envelope, kReadMetricsReplyLimit);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kReadMetricsReplyLimit);

  // One more 'x' puts the text one byte past the limit, and the encoder refuses it with the error
  // text invalid_frame.
  envelope.token.service_instance.push_back('x');
  const auto over = encode_response_envelope(envelope, kReadMetricsReplyLimit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text, "invalid_frame");
}

TEST(ResponseEnvelope, ReadNodesMayReachTwoMebibytes) {
  // Twenty thousand identical nodes push the text past kDefaultReplyLimit. The same envelope must
  // be accepted under kReadNodesReplyLimit and refused under the default limit.
  NodesView view;
  view.selected_node = "a";
  while (view.nodes.size() < 20000) view.nodes.push_back(NodeView{"node", "vless", 1, 2});
  const ResponseEnvelope envelope{kProtocolVersion, 1, kToken, Reply{view}};
  const auto text = encode_response_envelope(envelope, kReadNodesReplyLimit);
  ASSERT_TRUE(text.ok());
  EXPECT_GT(text->size(), kDefaultReplyLimit);
  EXPECT_FALSE(encode_response_envelope(envelope, kDefaultReplyLimit).ok());
}

// The flags must match in content and order: the same nine that the Capabilities reply case
// expects on the wire.
TEST(Capabilities, NineFlagsInOrder) {
  const Capabilities capabilities = service_capabilities();
  EXPECT_EQ(capabilities.protocol, 3);
  EXPECT_EQ(capabilities.schema, 2);
  EXPECT_EQ(capabilities.build_version, "3.0.3");
  EXPECT_EQ(capabilities.flags,
            (std::vector<std::string>{"managed_schema_2", "client_lease", "tun_optional",
                                      "probe_priority", "tcp_bound_controller", "stop_intent_epoch",
                                      "typed_runtime_actions", "apply_busy_pre_admission_v1",
                                      "owner_ops_v1"}));
}

// Takes values from each enumeration's table, including spellings that two tables share, such as
// failed for both Lifecycle and StopReason.
TEST(WireNames, EnumerationTables) {
  EXPECT_EQ(wire_name(Lifecycle::Stopped), "stopped");
  EXPECT_EQ(wire_name(Lifecycle::Failed), "failed");
  EXPECT_EQ(wire_name(StopReason::LeaseExpired), "lease_expired");
  EXPECT_EQ(wire_name(StopReason::Failed), "failed");
  EXPECT_EQ(wire_name(ApplyOutcome::PreservedPrevious), "preserved_previous");
  EXPECT_EQ(wire_name(ApplyOutcome::Stopped), "stopped");
  EXPECT_EQ(wire_name(RequestAction::ClosePreviousNodeConnections),
            "close_previous_node_connections");
}

}  // namespace
}  // namespace managed_v3
