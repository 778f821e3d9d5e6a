/*
 * Checks a decoded reply against the request it answers, and checks the announced capabilities
 * against fixed bounds and the flags the installer needs. Each check returns its first failure as
 * a ClientError. The order of the checks decides which error text a reply that breaks several
 * rules gets.
 */
#include "managed_v3/client/response_checks.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace managed_v3::client {
namespace {

// Membership of each flag is tested separately, so the order here does not matter.
constexpr std::array<std::string_view, 7> kRequiredFlags = {
    "managed_schema_2",     "client_lease",      "tun_optional",         "probe_priority",
    "tcp_bound_controller", "stop_intent_epoch", "typed_runtime_actions"};

bool is_instance_char(char c) {
  // Explicit ASCII ranges, so the result does not depend on the locale.
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool well_formed_instance(std::string_view instance) {
  // "" fails, 128 bytes of 'a' pass, 129 fail, and "a_b" fails on the underscore.
  return !instance.empty() && instance.size() <= kMaxServiceInstanceBytes &&
         std::all_of(instance.begin(), instance.end(), is_instance_char);
}

// The status a result carries inside it, if any.
const Status* inner_status(const Reply& result) {
  if (const auto* status = std::get_if<Status>(&result.value)) return status;
  if (const auto* apply = std::get_if<ApplyResult>(&result.value)) return &apply->status;
  // Other result kinds carry no inner status, so they skip the token comparison.
  return nullptr;
}

}  // namespace

ClientResult<void> validate_response(const ResponseEnvelope& reply, std::uint64_t request_id) {
  // The id is checked first, so a reply with the wrong id reports "invalid_v3_response" even if
  // its protocol also differs.
  if (reply.request_id != request_id) return fail_text(kInvalidResponseText);
  if (!well_formed_instance(reply.token.service_instance)) return fail_text(kInvalidResponseText);
  if (reply.protocol != kProtocolVersion) {
    return common::fail(ClientError(IncompatibleError{std::string(kIncompatibleProtocolText)}));
  }
  if (const Status* status = inner_status(reply.result);
      status != nullptr && !(status->token == reply.token)) {
    return fail_text(kInconsistentResponseText);
  }
  return {};
}

ClientResult<void> check_capabilities(const Capabilities& capabilities) {
  // The bounds come before the flag contents, so an oversized list fails as invalid even when it
  // has every required flag.
  const bool within_bounds =
      capabilities.flags.size() <= kMaxCapabilityFlags &&
      std::all_of(capabilities.flags.begin(), capabilities.flags.end(),
                  [](const std::string& flag) { return flag.size() <= kMaxCapabilityFlagBytes; }) &&
      capabilities.build_version.size() <= kMaxBuildVersionBytes;
  if (!within_bounds) return fail_text(kInvalidResponseText);

  // A linear search per required flag: at most 7 × 32 comparisons once the bounds hold.
  const auto has_flag = [&](std::string_view flag) {
    return std::find(capabilities.flags.begin(), capabilities.flags.end(), flag) !=
           capabilities.flags.end();
  };
  // Duplicate or extra flags do not fail here.
  if (capabilities.protocol != kProtocolVersion || capabilities.schema != kSpecSchema ||
      !std::all_of(kRequiredFlags.begin(), kRequiredFlags.end(), has_flag)) {
    return common::fail(ClientError(IncompatibleError{std::string(kCapabilitiesRequiredText)}));
  }
  return {};
}

}  // namespace managed_v3::client
