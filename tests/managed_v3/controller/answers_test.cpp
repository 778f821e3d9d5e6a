/*
 * Decoding of controller answers into typed records. decode_answer<T> checks nesting depth before
 * decoding; too deep or malformed JSON is invalid_frame. It skips unknown members and fails with
 * controller_failed when a known member is missing, null, mistyped or out of range, or when text
 * follows the value. decode_delay_reply reads either a body or a failed request and turns 503 and
 * 504 refusals into a delay of zero. ReadyConfig::matches compares decoded settings against a
 * requested mode and TUN state.
 */
#include <gtest/gtest.h>

#include <string>

#include "managed_v3/controller/answers.h"
#include "managed_v3/controller/errors.h"
#include "tests/common/checked.h"

namespace {

using namespace managed_v3::controller;
using test_support::error_of;
using test_support::value_of;

// Folds a result into "ok" or its error text, so each check is one comparison.
template <class T>
std::string failure(const common::IoResult<T>& r) {
  return r.ok() ? "ok" : r.error().text;
}

// Wraps inner in depth brackets; nested(2, "") gives "[[]]".
std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(Answers, UnknownMembersAreSkippedWhateverTheirTypes) {
  // Unknown members of any type, including nested arrays and objects holding null, are skipped.
  auto v =
      decode_answer<Version>(R"({"meta":{"x":[1,{"y":null}]},"version":"v1.19","premium":true})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, "v1.19");
  auto s = decode_answer<Selection>(
      R"({"type":"Selector","now":"alpha","all":["alpha","beta"],"history":[]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->now, "alpha");
}

TEST(Answers, SelectionRules) {
  // A one-element array decodes, but two elements do not.
  EXPECT_EQ(failure(decode_answer<Selection>(R"(["alpha"])")), "ok");
  EXPECT_EQ(failure(decode_answer<Selection>(R"(["alpha","beta"])")), "controller_failed");
  // A repeated now is refused here, although a repeated proxy name below keeps its last value.
  EXPECT_EQ(failure(decode_answer<Selection>(R"({"now":"a","now":"b"})")), "controller_failed");
  // The object lacks now, so now is required.
  EXPECT_EQ(failure(decode_answer<Selection>(R"({"all":[]})")), "controller_failed");
  EXPECT_EQ(failure(decode_answer<Selection>(R"({"now":1})")), "controller_failed");
  EXPECT_EQ(failure(decode_answer<Selection>(R"({"now":"a"} x)")), "controller_failed");
  EXPECT_EQ(failure(decode_answer<Selection>("")), "controller_failed");
  // Whitespace after the value, including tabs and line ends, is allowed; other trailing text is
  // not.
  EXPECT_EQ(failure(decode_answer<Selection>("{\"now\":\"a\"} \t\r\n")), "ok");
}

TEST(Answers, NestingIsCheckedBeforeDecoding) {
  // 17 levels fail as invalid_frame with invalid_data before any record is built.
  auto deep = decode_answer<Selection>(nested(17, ""));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text, "invalid_frame");
  EXPECT_EQ(deep.error().kind, common::IoErrorKind::invalid_data);
  // Sixteen levels pass the policy and fail only as a record.
  EXPECT_EQ(failure(decode_answer<Selection>(nested(16, ""))), "controller_failed");
  // The outer object plus 15 arrays makes 16 levels, which is allowed, and the unknown member x is
  // skipped.
  EXPECT_EQ(failure(decode_answer<Version>(R"({"x":)" + nested(15, "") + R"(,"version":"1"})")),
            "ok");
  // Unterminated JSON is a frame fault, not a record fault.
  EXPECT_EQ(failure(decode_answer<Selection>("{\"now\":\"a\"")), "invalid_frame");
}

TEST(Answers, HistoryMemberMayBeMissingButNotNull) {
  auto p = decode_answer<Proxies>(
      R"({"proxies":{"alpha":{"type":"Vless"},"beta":{"history":[{"delay":12,"time":null},{"delay":30,"time":"2024-01-01T00:00:00Z"}]}}})");
  ASSERT_TRUE(p.ok());
  // A missing history gives an empty list; a null history fails.
  EXPECT_TRUE(p->proxies.at("alpha").history.empty());
  const auto& beta = p->proxies.at("beta").history;
  ASSERT_EQ(beta.size(), 2u);
  EXPECT_EQ(beta[0].delay, 12u);
  EXPECT_FALSE(beta[0].time.has_value());
  EXPECT_EQ(beta[1].time, "2024-01-01T00:00:00Z");
  EXPECT_EQ(failure(decode_answer<Proxies>(R"({"proxies":{"alpha":{"history":null}}})")),
            "controller_failed");
  // An entry without delay fails: delay is required, while time may be null.
  EXPECT_EQ(failure(decode_answer<Proxies>(R"({"proxies":{"alpha":{"history":[{"time":"x"}]}}})")),
            "controller_failed");
  EXPECT_EQ(failure(decode_answer<History>("[]")), "ok");
}

TEST(Answers, RepeatedProxyKeepsItsLastValue) {
  auto p = decode_answer<Proxies>(
      R"({"proxies":{"alpha":{"history":[{"delay":1}]},"alpha":{"history":[{"delay":2}]}}})");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->proxies.at("alpha").history.size(), 1u);
  EXPECT_EQ(p->proxies.at("alpha").history[0].delay, 2u);
}

TEST(Answers, DelayWidthIsStrict) {
  // 4294967295 is UINT32_MAX and is accepted; one more, a negative, 12.0, an exponent, a string or
  // null all fail.
  EXPECT_EQ(value_of(decode_answer<Delay>(R"({"delay":4294967295})")).delay, 4294967295u);
  for (const char* bad : {R"({"delay":-1})", R"({"delay":4294967296})", R"({"delay":12.0})",
                          R"({"delay":1e2})", R"({"delay":"12"})", R"({"delay":null})"})
    EXPECT_EQ(failure(decode_answer<Delay>(bad)), "controller_failed") << bad;
}

TEST(Answers, DelayReplyReadsOverloadAsZero) {
  // Takes either a body string or a failure, as a request would produce.
  EXPECT_EQ(value_of(decode_delay_reply(std::string(R"({"delay":87})"))), 87u);
  for (const int status : {503, 504}) {
    SCOPED_TRACE(status);
    auto overloaded = decode_delay_reply(common::fail(refused(status)));
    ASSERT_TRUE(overloaded.ok()) << overloaded.error().text;
    EXPECT_EQ(*overloaded, 0u);
  }
  // Other refusals pass through with their HTTP status readable via refused_status.
  auto not_found = decode_delay_reply(common::fail(refused(404)));
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(refused_status(not_found.error()), 404);
  auto internal = decode_delay_reply(common::fail(refused(500)));
  EXPECT_EQ(refused_status(error_of(internal)), 500);
  // A timeout keeps its own text and is not read as a delay.
  auto timed_out = decode_delay_reply(common::fail(deadline_exceeded()));
  EXPECT_EQ(error_of(timed_out).text, "controller_deadline_exceeded");
  // An empty object lacks delay and fails.
  EXPECT_EQ(failure(decode_delay_reply(std::string("{}"))), "controller_failed");
}

TEST(Answers, ConnectionsAndStreamLines) {
  auto c = decode_answer<Connections>(
      R"({"downloadTotal":5,"connections":[{"id":"x","chains":["alpha","GLOBAL"],"rule":"Match"}]})");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->connections.size(), 1u);
  EXPECT_EQ(c->connections[0].chains, (std::vector<std::string>{"alpha", "GLOBAL"}));
  // A null connection list fails, and so does a connection without chains.
  EXPECT_EQ(failure(decode_answer<Connections>(R"({"connections":null})")), "controller_failed");
  EXPECT_EQ(failure(decode_answer<Connections>(R"({"connections":[{"id":"x"}]})")),
            "controller_failed");

  // Stream lines end in \n or \r\n; up holds the full uint64 range.
  auto t = decode_answer<Traffic>("{\"up\":18446744073709551615,\"down\":0}\n");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->up, UINT64_MAX);
  EXPECT_EQ(value_of(decode_answer<Memory>("{\"inuse\":1234,\"oslimit\":0}\r\n")).inuse, 1234u);
  // Text between the object and the line end fails.
  EXPECT_EQ(failure(decode_answer<Memory>("{\"inuse\":1}x\n")), "controller_failed");
}

// Settings with global mode and TUN off; the tests build variants by replacing one fragment.
constexpr const char* kConfigOff =
    R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":7897,"allow-lan":false,)"
    R"("bind-address":"127.0.0.1","mode":"global","log-level":"info","ipv6":false,)"
    R"("tun":{"enable":false,"stack":"gVisor","auto-route":true,"strict-route":true,)"
    R"("auto-detect-interface":true,"dns-hijack":["any:53"],"device":""}})";

// Replaces the first match only; a fragment not found fails the test through EXPECT_NE and leaves
// the text unchanged.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The decoded settings of an answer that must decode.
ReadyConfig config(const std::string& answer) {
  return value_of(decode_answer<ReadyConfig>(answer));
}

TEST(ReadyConfig, MatchesTheWrittenSettings) {
  auto off = decode_answer<ReadyConfig>(kConfigOff);
  ASSERT_TRUE(off.ok());
  // The first argument asks for rule mode and the second for TUN: global mode with TUN off matches
  // only (false, false).
  EXPECT_TRUE(off->matches(false, false));
  EXPECT_FALSE(off->matches(true, false));
  EXPECT_FALSE(off->matches(false, true));

  const std::string rule = with(kConfigOff, R"("mode":"global")", R"("mode":"rule")");
  EXPECT_TRUE(config(rule).matches(true, false));
  EXPECT_FALSE(config(rule).matches(false, false));
  // Mode is compared case-sensitively.
  EXPECT_FALSE(
      config(with(kConfigOff, R"("mode":"global")", R"("mode":"Rule")")).matches(true, false));

  // With TUN off the TUN details are not compared.
  const std::string odd_tun = with(kConfigOff, R"("stack":"gVisor","auto-route":true)",
                                   R"("stack":"system","auto-route":false)");
  // TUN is off, so a different stack and auto-route still match.
  EXPECT_TRUE(config(odd_tun).matches(false, false));

  const std::string on = with(kConfigOff, R"("enable":false)", R"("enable":true)");
  EXPECT_TRUE(config(on).matches(false, true));
  EXPECT_FALSE(config(on).matches(false, false));
  // With TUN on, the stack's case, the exact dns-hijack list and strict-route must all match.
  EXPECT_FALSE(config(with(on, R"("stack":"gVisor")", R"("stack":"gvisor")")).matches(false, true));
  EXPECT_FALSE(config(with(on, R"(["any:53"])", R"(["any:53","x"])")).matches(false, true));
  EXPECT_FALSE(config(with(on, R"(["any:53"])", R"([])")).matches(false, true));
  EXPECT_FALSE(
      config(with(on, R"("strict-route":true)", R"("strict-route":false)")).matches(false, true));

  // The bind address is compared exactly, so a trailing space fails; the ports, allow-lan and ipv6
  // are compared as well.
  EXPECT_FALSE(config(with(kConfigOff, R"("127.0.0.1")", R"("127.0.0.1 ")")).matches(false, false));
  EXPECT_FALSE(config(with(kConfigOff, R"("mixed-port":7897)", R"("mixed-port":7890)"))
                   .matches(false, false));
  EXPECT_FALSE(config(with(kConfigOff, R"("allow-lan":false)", R"("allow-lan":true)"))
                   .matches(false, false));
  EXPECT_FALSE(
      config(with(kConfigOff, R"("tproxy-port":0)", R"("tproxy-port":1)")).matches(false, false));
  EXPECT_FALSE(config(with(kConfigOff, R"({"port":0,)", R"({"port":1,)")).matches(false, false));
  EXPECT_FALSE(config(with(kConfigOff, R"("ipv6":false)", R"("ipv6":true)")).matches(false, false));
}

TEST(ReadyConfig, EveryMemberIsRequired) {
  // Removing tproxy-port or the whole tun object fails decoding, and so does a mixed-port of
  // 65536.
  EXPECT_EQ(failure(decode_answer<ReadyConfig>(with(kConfigOff, R"("tproxy-port":0,)", ""))),
            "controller_failed");
  const std::string no_tun = with(
      kConfigOff,
      R"("tun":{"enable":false,"stack":"gVisor","auto-route":true,"strict-route":true,"auto-detect-interface":true,"dns-hijack":["any:53"],"device":""})",
      R"("x":1)");
  EXPECT_EQ(failure(decode_answer<ReadyConfig>(no_tun)), "controller_failed");
  EXPECT_EQ(failure(decode_answer<ReadyConfig>(
                with(kConfigOff, R"("mixed-port":7897)", R"("mixed-port":65536)"))),
            "controller_failed");
}

}  // namespace
