/*
 * Tests the strict request decoder, decode_request_envelope, which turns text into a protocol
 * number, a request id and an op, and also reply_limit, which picks a reply size from the decoded
 * op. Envelope texts are built from a template in which the letters T, K and P are replaced with a
 * state token, a stop token and a specification. Each parameterised case states whether decoding
 * must fail or which RequestAction it must yield. A second suite swaps single probe_node fields to
 * check value types. Two plain tests check that decoded values are kept exactly and that the reply
 * limit follows the op.
 */
#include "managed_v3/protocol/request_json.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "managed_v3/protocol/limits.h"

namespace managed_v3 {
namespace {

// A state token in object form: instance, generation and intent epoch. The RenewStateToken case
// shows that renew rejects this form and takes only the stop token below, which has no generation.
constexpr std::string_view kToken = R"({"service_instance":"s","generation":1,"intent_epoch":2})";
constexpr std::string_view kStopToken = R"({"service_instance":"s","intent_epoch":2})";
// The smallest specification the cases use: schema 2 with no nodes. It is only ever spliced in
// where an apply_managed op expects its spec.
constexpr std::string_view kSpec =
    R"({"schema":2,"nodes":[],"selected_node":"a","smart_split":false,"tun":false})";

// Returns a copy of text in which every occurrence of placeholder is replaced with value.
std::string with(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out(text);
  // The search restarts from the beginning after each replacement, so value must not contain
  // placeholder. The tokens and the spec are written in lowercase only, and the op texts use
  // capital T, K and P only as placeholders.
  for (auto at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder)) {
    out.replace(at, placeholder.size(), value);
  }
  return out;
}

// "T" stands for a state token, "K" for a stop token, "P" for a specification.
std::string envelope(std::string_view op) {
  // The protocol is fixed at 3 and the request id at 7. The op text is spliced in raw, so a case
  // can supply an object, an array or a bare string.
  std::string text = R"({"protocol":3,"request_id":7,"op":)" + std::string(op) + "}";
  return with(with(with(text, "T", kToken), "K", kStopToken), "P", kSpec);
}

// The name becomes the gtest test name through the lambda at the end of the instantiation, so it
// must be a valid identifier.
struct DecodeCase {
  std::string name;
  std::string text;
  std::optional<RequestAction> action;  // none: the request is invalid
};

// Makes gtest print the request text in failure messages instead of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.text;
}

class Requests : public testing::TestWithParam<DecodeCase> {};

TEST_P(Requests, DecodeStrictly) {
  const auto decoded = decode_request_envelope(GetParam().text);
  // Acceptance must match before the action is compared; the action is checked only for texts that
  // decode.
  ASSERT_EQ(decoded.has_value(), GetParam().action.has_value());
  if (decoded) {
    EXPECT_EQ(decoded->op.action(), *GetParam().action);
  }
}

using A = RequestAction;

// The cases cover these rules. The action key may come at any position and may be escaped, but a
// repeat spelled with an escape is still a duplicate. Action names must be exact lowercase
// strings. The op may instead be an array holding the name and then its fields in order, with an
// exact length. A trailing owner_op is optional in the array form and must not be negative. A
// token may be an object or an array. The protocol must fit in 16 bits and the request id in 64.
// Trailing whitespace is allowed; a byte order mark is not.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, Requests,
    testing::Values(
        DecodeCase{"Status", envelope(R"({"action":"status"})"), A::Status},
        DecodeCase{"StatusWithField", envelope(R"({"action":"status","expected":1})"),
                   std::nullopt},
        DecodeCase{"ActionLast", envelope(R"({"expected":T,"action":"read_nodes"})"), A::ReadNodes},
        DecodeCase{"ActionEscapedKey", envelope(R"({"\u0061ction":"status"})"), A::Status},
        DecodeCase{"ActionEscapedKeyRepeated",
                   envelope(R"({"action":"status","\u0061ction":"status"})"), std::nullopt},
        DecodeCase{"ActionMissing", envelope(R"({"expected":T})"), std::nullopt},
        DecodeCase{"ActionWrongCase", envelope(R"({"action":"Status"})"), std::nullopt},
        DecodeCase{"ActionNumber", envelope(R"({"action":1})"), std::nullopt},
        DecodeCase{"ActionUnitObject", envelope(R"({"action":{"status":null}})"), std::nullopt},
        DecodeCase{"ActionUnknown", envelope(R"({"action":"reboot"})"), std::nullopt},
        DecodeCase{"OpArray", envelope(R"(["capabilities"])"), A::Capabilities},
        DecodeCase{"OpArrayWithExtra", envelope(R"(["capabilities",null])"), std::nullopt},
        DecodeCase{"OpEmptyArray", envelope("[]"), std::nullopt},
        DecodeCase{"OpString", envelope(R"("status")"), std::nullopt},
        DecodeCase{"ArrayTokenObject", envelope(R"(["read_metrics",T])"), A::ReadMetrics},
        DecodeCase{"ArrayTokenArray", envelope(R"(["read_metrics",["s",1,2]])"), A::ReadMetrics},
        DecodeCase{"ArrayFieldIsTheToken", envelope(R"(["read_metrics",{"expected":T}])"),
                   std::nullopt},
        DecodeCase{"ApplyArrayThree", envelope(R"(["apply_managed",T,P,1000])"), A::ApplyManaged},
        DecodeCase{"ApplyArrayFourNull", envelope(R"(["apply_managed",T,P,1000,null])"),
                   A::ApplyManaged},
        DecodeCase{"ApplyArrayFourNumber", envelope(R"(["apply_managed",T,P,1000,5])"),
                   A::ApplyManaged},
        DecodeCase{"ApplyArrayTwo", envelope(R"(["apply_managed",T,P])"), std::nullopt},
        DecodeCase{"ApplyArrayFive", envelope(R"(["apply_managed",T,P,1000,5,6])"), std::nullopt},
        DecodeCase{"ApplyOwnerOpNull",
                   envelope(R"({"action":"apply_managed","expected":T,"spec":P,)"
                            R"("lease_ttl_ms":1,"owner_op":null})"),
                   A::ApplyManaged},
        DecodeCase{"ApplyOwnerOpNegative",
                   envelope(R"({"action":"apply_managed","expected":T,"spec":P,)"
                            R"("lease_ttl_ms":1,"owner_op":-1})"),
                   std::nullopt},
        DecodeCase{"ApplyWithoutLease",
                   envelope(R"({"action":"apply_managed","expected":T,"spec":P})"), std::nullopt},
        DecodeCase{"ApplyBadSpec",
                   envelope(R"({"action":"apply_managed","expected":T,"spec":[2],)"
                            R"("lease_ttl_ms":1})"),
                   std::nullopt},
        DecodeCase{"RenewStopToken", envelope(R"({"action":"renew","expected":K})"), A::Renew},
        DecodeCase{"RenewStateToken", envelope(R"({"action":"renew","expected":T})"), std::nullopt},
        DecodeCase{"StopOwnerOp", envelope(R"({"action":"stop","expected":K,"owner_op":0})"),
                   A::Stop},
        DecodeCase{"StopArrayWithoutOwnerOp", envelope(R"(["stop",K])"), A::Stop},
        DecodeCase{"ExpectedTwice",
                   envelope(R"({"action":"read_nodes","expected":T,"expected":T})"), std::nullopt},
        DecodeCase{"ExpectedNull", envelope(R"({"action":"read_nodes","expected":null})"),
                   std::nullopt},
        DecodeCase{"SelectNode", envelope(R"({"action":"select_node","expected":T,"node":""})"),
                   A::SelectNode},
        DecodeCase{"ClosePrevious", envelope(R"(["close_previous_node_connections",T,"a","b"])"),
                   A::ClosePreviousNodeConnections},
        DecodeCase{"CloseAll", envelope(R"({"action":"close_all_connections","expected":T})"),
                   A::CloseAllConnections},
        DecodeCase{"EnvelopeArray", R"([3,7,["status"]])", A::Status},
        DecodeCase{"EnvelopeArrayShort", R"([3,7])", std::nullopt},
        DecodeCase{"EnvelopeRequestIdTwice",
                   R"({"protocol":3,"request_id":7,"request_id":7,"op":["status"]})", std::nullopt},
        DecodeCase{"EnvelopeExtraKey", R"({"protocol":3,"request_id":7,"op":["status"],"x":0})",
                   std::nullopt},
        DecodeCase{"EnvelopeMissingOp", R"({"protocol":3,"request_id":7})", std::nullopt},
        DecodeCase{"EnvelopeScalar", "3", std::nullopt},
        DecodeCase{"OtherProtocolDecodes", R"({"protocol":4,"request_id":7,"op":["status"]})",
                   A::Status},
        DecodeCase{"ProtocolAbove16Bit", R"({"protocol":65536,"request_id":7,"op":["status"]})",
                   std::nullopt},
        DecodeCase{"RequestIdAbove64Bit",
                   R"({"protocol":3,"request_id":18446744073709551616,"op":["status"]})",
                   std::nullopt},
        DecodeCase{"TrailingWhiteSpace", envelope(R"(["status"])") + " \r\n\t", A::Status},
        DecodeCase{"TrailingGarbage", envelope(R"(["status"])") + " x", std::nullopt},
        DecodeCase{"ByteOrderMark", "\xEF\xBB\xBF" + envelope(R"(["status"])"), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// field holds one complete "key":value text; the part before the first colon names the field it
// replaces.
struct FieldCase {
  std::string field;
  bool accepted;
};

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.field;
}

class ProbeFields : public testing::TestWithParam<FieldCase> {};

// One probe_node request with a single field replaced.
TEST_P(ProbeFields, DecodeByTheirTypes) {
  // The valid base op. None of its values contains a comma or a closing brace, which the search
  // for a value's end below relies on.
  std::string op =
      R"({"action":"probe_node","expected":T,"node":"n","target":"gstatic","timeout_ms":1,)"
      R"("priority":"catalog"})";
  const std::string& field = GetParam().field;
  // For example, the field "timeout_ms":1.0 gives the quoted key "timeout_ms" (with its quotes),
  // so a key that appears inside another key cannot match.
  const std::string name = field.substr(0, field.find(':'));
  const auto start = op.find(name + ":");
  // The value ends at the next comma, or at the closing brace for the last field. The whole
  // "key":value span is then replaced by the case's text.
  const auto end = op.find_first_of(",}", start);
  op.replace(start, end - start, field);
  EXPECT_EQ(decode_request_envelope(envelope(op)).has_value(), GetParam().accepted) << op;
}

// The cases show that timeout_ms must be a plain unsigned 32-bit integer: 4294967295 passes, while
// 4294967296, 1.0, 1e3, -0 and a string fail. target takes "gstatic" as a string or as a one-key
// object whose value is null or {}. priority takes either of its lowercase names, and node must
// not be null.
INSTANTIATE_TEST_SUITE_P(
    Values, ProbeFields,
    testing::Values(
        FieldCase{R"("timeout_ms":4294967295)", true},
        FieldCase{R"("timeout_ms":4294967296)", false}, FieldCase{R"("timeout_ms":1.0)", false},
        FieldCase{R"("timeout_ms":1e3)", false}, FieldCase{R"("timeout_ms":-0)", false},
        FieldCase{R"("timeout_ms":"1")", false}, FieldCase{R"("target":{"gstatic":null})", true},
        FieldCase{R"("target":{"gstatic":{}})", true},
        FieldCase{R"("target":{"gstatic":1})", false}, FieldCase{R"("target":{})", false},
        FieldCase{R"("target":"GSTATIC")", false}, FieldCase{R"("priority":"readiness")", true},
        FieldCase{R"("priority":0)", false}, FieldCase{R"("node":null)", false}));

TEST(RequestDecoding, KeepsEveryValue) {
  // Keys come in reverse order at both levels. priority is given in its object form, and both u64
  // maxima and the u32 maximum appear, so each must come through unchanged.
  const auto decoded = decode_request_envelope(
      R"({"op":{"priority":{"readiness":{}},"timeout_ms":4294967295,"target":{"gstatic":null},)"
      R"("node":"n\u00e9","expected":["inst",18446744073709551615,0],"action":"probe_node"},)"
      R"("request_id":18446744073709551615,"protocol":3})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->protocol, 3);
  EXPECT_EQ(decoded->request_id, 18446744073709551615u);
  const auto& probe = std::get<Request::ProbeNode>(decoded->op.value);
  EXPECT_EQ(probe.expected, (StateToken{"inst", 18446744073709551615u, 0}));
  EXPECT_EQ(probe.node, "n\xC3\xA9");
  EXPECT_EQ(probe.target, ProbeTarget::Gstatic);
  EXPECT_EQ(probe.timeout_ms, 4294967295u);
  EXPECT_EQ(probe.priority, ProbePriority::Readiness);

  // A three-element array form leaves owner_op empty rather than defaulting it.
  const auto apply = decode_request_envelope(envelope(R"(["apply_managed",T,P,1000])"));
  ASSERT_TRUE(apply);
  const auto& a = std::get<Request::ApplyManaged>(apply->op.value);
  EXPECT_FALSE(a.owner_op.has_value());
  EXPECT_EQ(a.lease_ttl_ms, 1000u);
  EXPECT_EQ(a.spec.selected_node, "a");

  // An explicit owner_op of 0 is kept as a present zero, distinct from an absent one.
  const auto stop = decode_request_envelope(envelope(R"(["stop",K,0])"));
  ASSERT_TRUE(stop);
  EXPECT_EQ(std::get<Request::Stop>(stop->op.value).owner_op, 0u);
  EXPECT_EQ(std::get<Request::Stop>(stop->op.value).expected, (StopToken{"s", 2}));
}

TEST(ReplyLimit, FollowsTheRequestVariant) {
  const auto limit_of = [](std::string_view op) {
    const auto decoded = decode_request_envelope(envelope(op));
    EXPECT_TRUE(decoded);
    // Returns 0 when decoding fails, so a failure shows up both here and in the limit comparisons
    // below.
    return decoded ? reply_limit(decoded->op) : 0;
  };
  // read_nodes gets 2 MiB and read_metrics 4 KiB. Both status and apply_managed get 64 KiB.
  EXPECT_EQ(limit_of(R"(["read_nodes",T])"), 2097152u);
  EXPECT_EQ(limit_of(R"(["read_metrics",T])"), 4096u);
  EXPECT_EQ(limit_of(R"(["status"])"), 65536u);
  EXPECT_EQ(limit_of(R"(["apply_managed",T,P,1])"), 65536u);
}

}  // namespace
}  // namespace managed_v3
