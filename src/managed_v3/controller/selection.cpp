/*
 * Selects a node in the group GLOBAL and confirms it. select_node checks the name against the
 * handle's node set and sends a PUT with the JSON body from selection_body. It then reads the
 * group back through read_selection and requires the same name byte for byte. read_selection also
 * serves alone and accepts only a name the handle knows.
 */
#include "managed_v3/controller/selection.h"

#include "managed_v3/controller/answers.h"
#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/limits.h"
#include "managed_v3/controller/transport.h"

namespace managed_v3::controller {

using common::fail;
using common::IoResult;
using common::async::Awaitable;

std::string selection_body(std::string_view node) {
  std::string body = "{\"name\":\"";
  for (const char c : node) {
    // Only quotes and backslashes get a leading backslash; a"b becomes {"name":"a\"b"}.
    if (c == '"' || c == '\\') body.push_back('\\');
    body.push_back(c);
  }
  body += "\"}";
  return body;
}

Awaitable<IoResult<void>> select_node(const CoreHandle& core, std::string node) {
  // An unknown name fails here, before any request reaches the core.
  if (auto known = core.require_node(node); !known) co_return fail(std::move(known).error());
  const ControllerRequest put{.method = Method::put,
                              .path = "/proxies/GLOBAL",
                              .body = selection_body(node),
                              .timeout = kRequestTimeout,
                              .handle = core,
                              .limit = kSmallAnswerLimit,
                              .lines = 0};
  if (auto sent = co_await send_with_deadline(put); !sent) co_return fail(std::move(sent).error());
  auto now = co_await read_selection(core);
  if (!now) co_return fail(std::move(now).error());
  if (*now != node) co_return fail(controller_failed());
  co_return IoResult<void>{};
}

Awaitable<IoResult<std::string>> read_selection(const CoreHandle& core) {
  // The answer lists every node of GLOBAL, hence the 2 MiB limit instead of the 4096-byte one of
  // the PUT.
  const ControllerRequest get{.method = Method::get,
                              .path = "/proxies/GLOBAL",
                              .body = {},
                              .timeout = kRequestTimeout,
                              .handle = core,
                              .limit = kSelectionLimit,
                              .lines = 0};
  auto body = co_await send_with_deadline(get);
  if (!body) co_return fail(std::move(body).error());
  auto selection = decode_answer<Selection>(*body);
  if (!selection) co_return fail(std::move(selection).error());
  if (!core.has_node(selection->now)) co_return fail(controller_failed());
  co_return std::move(selection->now);
}

}  // namespace managed_v3::controller
