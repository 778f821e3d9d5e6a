/*
 * Checks one launched core in a fixed order: its version, then its reported configuration against
 * the expected rule and TUN modes, then the selection of the given node through select_node. Each
 * step returns its failure at once, so no later request is sent after an earlier one failed. Each
 * request gets its own 2000 ms limit rather than a shared one, and with the two requests of
 * select_node an attempt sends up to four.
 */
#include "managed_v3/controller/readiness.h"

#include <algorithm>

#include "managed_v3/controller/answers.h"
#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/limits.h"
#include "managed_v3/controller/selection.h"
#include "managed_v3/controller/transport.h"

namespace managed_v3::controller {

using common::fail;
using common::IoResult;
using common::async::Awaitable;

// Accepts 1 to 128 bytes that are all ASCII: "1.18.0" passes, while an empty text or one holding
// byte 0xC3 fails. The cast stops signed chars above 0x7F from comparing as negative.
bool is_acceptable_version(std::string_view version) {
  return !version.empty() && version.size() <= 128 &&
         std::all_of(version.begin(), version.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Awaitable<IoResult<void>> confirm_ready(const CoreHandle& core, std::string selected_node,
                                        bool rule_mode, bool tun_mode) {
  const ControllerRequest version_request{.method = Method::get,
                                          .path = "/version",
                                          .body = {},
                                          .timeout = kRequestTimeout,
                                          .handle = core,
                                          .limit = kSmallAnswerLimit,
                                          .lines = 0};
  auto version_body = co_await send_with_deadline(version_request);
  if (!version_body) co_return fail(std::move(version_body).error());
  auto version = decode_answer<Version>(*version_body);
  if (!version) co_return fail(std::move(version).error());
  // A readable answer whose version text is not acceptable still fails as "controller_failed",
  // apart from the decoding error above.
  if (!is_acceptable_version(version->version)) co_return fail(controller_failed());

  const ControllerRequest config_request{.method = Method::get,
                                         .path = "/configs",
                                         .body = {},
                                         .timeout = kRequestTimeout,
                                         .handle = core,
                                         .limit = kConfigLimit,
                                         .lines = 0};
  auto config_body = co_await send_with_deadline(config_request);
  if (!config_body) co_return fail(std::move(config_body).error());
  auto config = decode_answer<ReadyConfig>(*config_body);
  if (!config) co_return fail(std::move(config).error());
  if (!config->matches(rule_mode, tun_mode)) co_return fail(controller_failed());

  auto selecting = select_node(core, std::move(selected_node));
  co_return co_await std::move(selecting);
}

}  // namespace managed_v3::controller
