/*
 * Table-driven checks of two client validators. validate_response compares a reply envelope with
 * the expected request id, then checks its service instance, its protocol and any state token
 * carried inside the reply. check_capabilities checks a capability record's size limits before its
 * protocol, schema and required flags. failure_of turns each outcome into one string, so a case
 * pins both the error text and whether the error was an IncompatibleError. Some cases hold two
 * faults at once, and their expected text shows which check runs first.
 */
#include "managed_v3/client/response_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace managed_v3::client {
namespace {

// Shared token: envelope_with puts it on the envelope and the status cases copy it into the reply,
// so the two agree unless a case changes one of them.
const StateToken kToken{"svc-1", 2, 5};

// Fixes protocol 3 and request id 7, the values the valid cases are checked against; only the
// reply and, when given, the envelope token vary.
ResponseEnvelope envelope_with(Reply result, StateToken token = kToken) {
  return ResponseEnvelope{3, 7, std::move(token), std::move(result)};
}

// The text of a failure, and whether it is an IncompatibleError.
std::string failure_of(const ClientResult<void>& result) {
  if (result.ok()) return "ok";
  // The "incompatible:" prefix lets an expected string require the error's type as well as its
  // text, so an incompatible protocol cannot pass as a merely invalid reply.
  const bool incompatible = result.error().as<IncompatibleError>() != nullptr;
  return (incompatible ? "incompatible:" : "") + result.error().text();
}

TEST(ValidateResponse, ChecksIdInstanceProtocolAndInnerTokenInThisOrder) {
  // A Ready status carrying kToken, so by default the inner token equals the envelope's.
  const Status inner{kToken, Lifecycle::Ready, {}, {}, {}, {}, {}};
  Status other_generation = inner;
  // Only the generation differs from the envelope token; the case expects
  // inconsistent_v3_response, not invalid_v3_response.
  other_generation.token.generation = 3;
  Status other_instance = inner;
  other_instance.token.service_instance = "svc-2";

  // Where a case holds two faults the expected text names the one checked first: protocol 4 with
  // id 6 gives the id error, and protocol 4 with instance "a_b" gives the instance error. The
  // instance must be 1 to 128 bytes of letters, digits or '-'. A capabilities reply is accepted
  // with no token comparison.
  const struct {
    const char* name;
    ResponseEnvelope reply;
    std::uint64_t id;
    std::string expected;
  } cases[] = {
      {"valid status", envelope_with(Reply{inner}), 7, "ok"},
      {"id off by one", envelope_with(Reply{inner}), 8, "invalid_v3_response"},
      {"id before protocol", {4, 7, kToken, Reply{inner}}, 6, "invalid_v3_response"},
      {"128-byte instance", envelope_with(Reply{Reply::Done{}}, {std::string(128, 'a'), 1, 1}), 7,
       "ok"},
      {"129-byte instance", envelope_with(Reply{Reply::Done{}}, {std::string(129, 'a'), 1, 1}), 7,
       "invalid_v3_response"},
      {"empty instance", envelope_with(Reply{Reply::Done{}}, {"", 1, 1}), 7, "invalid_v3_response"},
      {"underscore", envelope_with(Reply{Reply::Done{}}, {"a_b", 1, 1}), 7, "invalid_v3_response"},
      {"space", envelope_with(Reply{Reply::Done{}}, {"a b", 1, 1}), 7, "invalid_v3_response"},
      {"non-ASCII letter", envelope_with(Reply{Reply::Done{}}, {"\xC3\xA9", 1, 1}), 7,
       "invalid_v3_response"},
      {"every allowed character", envelope_with(Reply{Reply::Done{}}, {"AZaz09-", 1, 1}), 7, "ok"},
      {"protocol 4",
       {4, 7, kToken, Reply{Reply::Done{}}},
       7,
       "incompatible:incompatible_v3_protocol"},
      {"instance before protocol",
       {4, 7, {"a_b", 1, 1}, Reply{Reply::Done{}}},
       7,
       "invalid_v3_response"},
      {"status generation differs", envelope_with(Reply{other_generation}), 7,
       "inconsistent_v3_response"},
      {"protocol before the inner token",
       {4, 7, kToken, Reply{other_generation}},
       7,
       "incompatible:incompatible_v3_protocol"},
      {"apply instance differs",
       envelope_with(Reply{ApplyResult{ApplyOutcome::Ready, other_instance, {}}}), 7,
       "inconsistent_v3_response"},
      {"capabilities never compared", envelope_with(Reply{service_capabilities()}), 7, "ok"},
  };
  // The case name goes into the failure message, so a mismatch says which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(validate_response(c.reply, c.id)), c.expected) << c.name;
  }
}

TEST(CheckCapabilities, BoundsFirstThenProtocolSchemaAndRequiredFlags) {
  Capabilities service = service_capabilities();
  Capabilities reversed = service;
  // The service's flags in reverse, with one flag repeated and an unknown name added; the case
  // expects ok, so order, repeats and unknown flags are all accepted.
  reversed.flags = {"typed_runtime_actions", "stop_intent_epoch", "tcp_bound_controller",
                    "probe_priority",        "tun_optional",      "client_lease",
                    "managed_schema_2",      "owner_ops_v1",      "someday_v9",
                    "client_lease"};
  // Padded with "extra" to 33 entries, one over the 32 that thirty_two reaches; repeated names
  // still count toward the limit.
  Capabilities thirty_three = service;
  while (thirty_three.flags.size() < 33) thirty_three.flags.push_back("extra");
  Capabilities thirty_two = service;
  while (thirty_two.flags.size() < 32) thirty_two.flags.push_back("extra");
  Capabilities long_flag = service;
  long_flag.flags.push_back(std::string(65, 'f'));
  Capabilities flag_64 = service;
  flag_64.flags.push_back(std::string(64, 'f'));
  Capabilities version_128 = service;
  version_128.build_version = std::string(128, 'v');
  Capabilities long_version = service;
  long_version.build_version = std::string(129, 'v');
  Capabilities wrong_case = service;
  // The first flag now differs only in case, and the result is incompatible, so flag names match
  // case-sensitively.
  wrong_case.flags[0] = "Managed_schema_2";
  Capabilities protocol_2 = service;
  protocol_2.protocol = 2;
  Capabilities schema_3 = service;
  schema_3.schema = 3;
  Capabilities without_owner_ops = service;
  // Drops the last of the service's flags, which the case below names owner_ops_v1; it still
  // expects ok, so that flag is not required.
  without_owner_ops.flags.pop_back();
  // An old protocol and an over-long build version together; invalid_v3_response shows the size
  // limits are checked before the protocol.
  Capabilities old_and_long = protocol_2;
  old_and_long.build_version = std::string(129, 'v');

  struct Case {
    std::string name;
    Capabilities capabilities;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"the service's own", service, "ok"},
      {"reversed, repeated and unknown flags", reversed, "ok"},
      {"32 flags", thirty_two, "ok"},
      {"33 flags", thirty_three, "invalid_v3_response"},
      {"flag of 64 bytes", flag_64, "ok"},
      {"flag of 65 bytes", long_flag, "invalid_v3_response"},
      {"build version of 128 bytes", version_128, "ok"},
      {"build version of 129 bytes", long_version, "invalid_v3_response"},
      {"a flag in other case", wrong_case, "incompatible:verified_v3_capabilities_required"},
      {"protocol 2", protocol_2, "incompatible:verified_v3_capabilities_required"},
      {"schema 3", schema_3, "incompatible:verified_v3_capabilities_required"},
      {"no owner_ops_v1", without_owner_ops, "ok"},
      {"bounds before the protocol", old_and_long, "invalid_v3_response"},
  };
  // Each required flag in turn is the one missing; the others are all there.
  for (const char* required :
       {"managed_schema_2", "client_lease", "tun_optional", "probe_priority",
        "tcp_bound_controller", "stop_intent_epoch", "typed_runtime_actions"}) {
    Capabilities without = service;
    // std::erase removes every copy, and the assert checks that exactly one was present, so each
    // generated case lacks just that one flag.
    std::erase(without.flags, required);
    ASSERT_EQ(without.flags.size(), service.flags.size() - 1) << required;
    cases.push_back({std::string("without ") + required, without,
                     "incompatible:verified_v3_capabilities_required"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(check_capabilities(c.capabilities)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace managed_v3::client
