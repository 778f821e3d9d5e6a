/*
 * Carries out the controller-backed requests against one core. Most steps build a
 * ControllerRequest with its own time-out and answer-size limit, send it through
 * send_with_deadline, decode the body with decode_answer, and check counts and names against the
 * handle before building a reply. Metrics reads /traffic and /memory at the same time in a
 * parallel group that cancels both once either fails. Closing a previous node's connections reads
 * the selection before listing and again after checking, and collects the ids into a set before
 * any DELETE is sent. The two multi-step operations also run under an overall deadline through
 * within.
 */
#include "managed_v3/controller/backed_requests.h"

#include <optional>
#include <set>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "managed_v3/controller/answers.h"
#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/limits.h"
#include "managed_v3/controller/percent_encode.h"
#include "managed_v3/controller/racing.h"
#include "managed_v3/controller/rfc3339.h"
#include "managed_v3/controller/selection.h"
#include "managed_v3/controller/text_checks.h"
#include "managed_v3/controller/transport.h"

namespace managed_v3::controller {
namespace {

namespace asio = boost::asio;
using common::fail;
using common::IoResult;
using common::async::Awaitable;
using detail::optional_of;

// Bounds on decoded answers: /proxies may list up to 16 names beyond the handle's node names, and
// each history may hold up to 128 entries; /connections may hold up to 4096 entries, each with at
// most 16 chains. Going over any of them is controller_failed.
inline constexpr std::size_t kExtraProxies = 16;
inline constexpr std::size_t kMaxHistory = 128;
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kMaxChains = 16;

// Runs `body` under an operation deadline of its own; "controller_failed" when it passes first.
template <class T>
Awaitable<IoResult<T>> within(const CoreHandle& core, std::chrono::milliseconds limit,
                              Awaitable<IoResult<T>> body) {
  auto bounded = detail::within_limit(core.clock(), limit, std::move(body));
  auto result = co_await std::move(bounded);
  if (!result) co_return fail(controller_failed());
  co_return std::move(*result);
}

// With lines at 0 the whole body is the result; the metrics reads pass 1 or 2 so that only that
// line of a streamed answer is taken.
ControllerRequest request(const CoreHandle& core, Method method, std::string path,
                          std::chrono::milliseconds timeout, std::uint64_t limit,
                          std::uint32_t lines = 0) {
  return ControllerRequest{.method = method,
                           .path = std::move(path),
                           .body = {},
                           .timeout = timeout,
                           .handle = core,
                           .limit = limit,
                           .lines = lines};
}

// Takes the request by value so that the coroutine frame owns it, because the temporaries built
// for co_spawn below end before the group runs; the CoreHandle inside is still only referenced.
Awaitable<IoResult<std::string>> send(ControllerRequest r) {
  co_return co_await send_with_deadline(r);
}

// Ends the side-by-side reads as soon as one of them fails.
struct CancelOnFailure {
  // A thrown exception, a missing result or a failed IoResult cancels the other read terminally; a
  // successful read leaves the other one running.
  asio::cancellation_type_t operator()(std::exception_ptr e,
                                       const std::optional<IoResult<std::string>>& r) const {
    return (e || !r || !r->ok()) ? asio::cancellation_type::terminal
                                 : asio::cancellation_type::none;
  }
};

// Each request carries a line number, so the exchange stops reading a streamed answer once that
// line is complete instead of waiting for the stream to end.
Awaitable<IoResult<Metrics>> read_metrics_steps(const CoreHandle& core) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor,
                     optional_of(send(request(core, Method::get, "/traffic", kMetricsTimeout,
                                              kSmallAnswerLimit, 1))),
                     asio::deferred),
      asio::co_spawn(executor,
                     optional_of(send(request(core, Method::get, "/memory", kMetricsTimeout,
                                              kSmallAnswerLimit, 2))),
                     asio::deferred));
  auto reading = group.async_wait(CancelOnFailure{}, common::async::use_awaitable);
  // An empty optional from either read gives controller_failed; a read that completed with an
  // error passes that error on, and traffic is checked before memory.
  auto [order, traffic_exception, traffic, memory_exception, memory] = co_await std::move(reading);
  if (!traffic || !memory) co_return fail(controller_failed());
  if (!*traffic) co_return fail(std::move(*traffic).error());
  if (!*memory) co_return fail(std::move(*memory).error());
  auto traffic_line = decode_answer<Traffic>(**traffic);
  if (!traffic_line) co_return fail(std::move(traffic_line).error());
  auto memory_line = decode_answer<Memory>(**memory);
  if (!memory_line) co_return fail(std::move(memory_line).error());
  co_return Metrics{.up = traffic_line->up,
                    .down = traffic_line->down,
                    .memory = memory_line->inuse,
                    .sampling = true};
}

// Both selection reads must equal expected_current, so nothing is closed if the selection moved
// meanwhile. Example: with previous "A", a connection whose chains are ["A","GLOBAL"] is marked
// for closing and one whose chains are ["B"] is not.
Awaitable<IoResult<void>> close_previous_steps(const CoreHandle& core, const std::string& previous,
                                               const std::string& expected_current) {
  auto now = co_await read_selection(core);
  if (!now) co_return fail(std::move(now).error());
  if (*now != expected_current) co_return fail(controller_failed());

  const ControllerRequest list_request =
      request(core, Method::get, "/connections", kRequestTimeout, kConnectionListLimit);
  auto body = co_await send_with_deadline(list_request);
  if (!body) co_return fail(std::move(body).error());
  auto list = decode_answer<Connections>(*body);
  if (!list) co_return fail(std::move(list).error());
  if (list->connections.size() > kMaxConnections) co_return fail(controller_failed());

  // The whole list is checked before anything is closed.
  std::set<std::string> doomed;
  for (const Connection& connection : list->connections) {
    // An oversized chain list, an id that is not UUID text, or an unclean chain name fails the
    // whole operation before anything is closed.
    if (connection.chains.size() > kMaxChains || !is_uuid_text(connection.id))
      co_return fail(controller_failed());
    bool through_previous = false;
    for (const std::string& chain : connection.chains) {
      if (!is_clean_name(chain)) co_return fail(controller_failed());
      through_previous = through_previous || chain == previous;
    }
    // The set drops duplicate ids, so a connection listed twice gets one DELETE, and the closing
    // order is byte-wise by id.
    if (through_previous) doomed.insert(connection.id);
  }

  // The second read confirms that the selection did not change while the list was fetched and
  // checked.
  now = co_await read_selection(core);
  if (!now) co_return fail(std::move(now).error());
  if (*now != expected_current) co_return fail(controller_failed());

  // Closing stops at the first failed DELETE; connections closed before it stay closed.
  for (const std::string& id : doomed) {
    const ControllerRequest close_request =
        request(core, Method::del, "/connections/" + percent_encode(id), kRequestTimeout,
                kSmallAnswerLimit);
    auto closed = co_await send_with_deadline(close_request);
    if (!closed) co_return fail(std::move(closed).error());
  }
  co_return IoResult<void>{};
}

}  // namespace

// The return after the switch covers a value outside the named targets and falls back to the
// Cloudflare URL.
std::string_view probe_url(ProbeTarget target) {
  switch (target) {
    case ProbeTarget::Cloudflare:
      return "http://cp.cloudflare.com/generate_204";
    case ProbeTarget::Gstatic:
      return "https://www.gstatic.com/generate_204";
  }
  return "http://cp.cloudflare.com/generate_204";
}

// Example: node "n1", 5000 ms and Gstatic give "/proxies/n1/delay?timeout=5000&url=" followed by
// the percent-encoded Gstatic URL.
std::string delay_probe_path(std::string_view node, std::uint32_t timeout_ms, ProbeTarget target) {
  return "/proxies/" + percent_encode(node) + "/delay?timeout=" + std::to_string(timeout_ms) +
         "&url=" + percent_encode(probe_url(target));
}

// The /proxies answer is validated before any view is built, and the view then follows the order
// of spec.nodes, not the map.
Awaitable<IoResult<NodesView>> read_nodes(const CoreHandle& core, const ManagedRuntimeSpec& spec) {
  auto now = co_await read_selection(core);
  if (!now) co_return fail(std::move(now).error());

  const ControllerRequest proxies_request =
      request(core, Method::get, "/proxies", kRequestTimeout, kNodeListLimit);
  auto body = co_await send_with_deadline(proxies_request);
  if (!body) co_return fail(std::move(body).error());
  auto proxies = decode_answer<Proxies>(*body);
  if (!proxies) co_return fail(std::move(proxies).error());

  const auto& names = core.node_names();
  // Example: with 3 node names, up to 19 map entries pass and 20 fail; each handle node must then
  // be present with at most 128 history entries.
  if (proxies->proxies.size() > names.size() + kExtraProxies) co_return fail(controller_failed());
  for (const std::string& name : names) {
    const auto found = proxies->proxies.find(name);
    if (found == proxies->proxies.end() || found->second.history.size() > kMaxHistory)
      co_return fail(controller_failed());
  }

  NodesView view;
  // GLOBAL is the single group; its members are added in spec order and its selection is the value
  // read first.
  GroupView group{.name = "GLOBAL", .members = {}, .selected = *now};
  for (const ManagedNode& node : spec.nodes) {
    NodeView entry{.name = node.name(),
                   .kind = std::string(wire_name(node.kind())),
                   .delay_ms = std::nullopt,
                   .measured_at_secs = std::nullopt};
    const auto found = proxies->proxies.find(node.name());
    // Only the last history entry counts; a node missing from the map or with an empty history
    // keeps its delay and time unset.
    if (found != proxies->proxies.end() && !found->second.history.empty()) {
      const HistoryEntry& last = found->second.history.back();
      entry.delay_ms = last.delay;
      if (last.time) entry.measured_at_secs = parse_rfc3339_secs(*last.time);
    }
    view.nodes.push_back(std::move(entry));
    group.members.push_back(node.name());
  }
  view.groups.push_back(std::move(group));
  view.selected_node = std::move(*now);
  co_return view;
}

// The time-out range and node membership are checked before any request is made. The request's own
// time-out is the probe time-out plus kProbeExtraTime, which leaves room for the core's answer
// after its own probe time-out.
Awaitable<IoResult<ProbeResult>> probe_node(const CoreHandle& core, std::string node,
                                            ProbeTarget target, std::uint32_t timeout_ms) {
  if (!is_probe_timeout_allowed(timeout_ms)) co_return fail(controller_failed());
  if (auto known = core.require_node(node); !known) co_return fail(std::move(known).error());
  const auto timeout = std::chrono::milliseconds(timeout_ms) + kProbeExtraTime;
  const ControllerRequest delay_request = request(
      core, Method::get, delay_probe_path(node, timeout_ms, target), timeout, kSmallAnswerLimit);
  auto outcome = co_await send_with_deadline(delay_request);
  // The outcome is passed on whole, so a refusal's status can still turn into a 0 ms delay.
  auto delay = decode_delay_reply(outcome);
  if (!delay) co_return fail(std::move(delay).error());
  co_return ProbeResult{.delay_ms = *delay};
}

// kMetricsTimeout bounds each of the two reads and also the pair as a whole.
Awaitable<IoResult<Metrics>> read_metrics(const CoreHandle& core) {
  auto bounded = within(core, kMetricsTimeout, read_metrics_steps(core));
  co_return co_await std::move(bounded);
}

// Only success matters here; the answer body is discarded.
Awaitable<IoResult<void>> close_all_connections(const CoreHandle& core) {
  const ControllerRequest close_request =
      request(core, Method::del, "/connections", kRequestTimeout, kSmallAnswerLimit);
  auto closed = co_await send_with_deadline(close_request);
  if (!closed) co_return fail(std::move(closed).error());
  co_return IoResult<void>{};
}

Awaitable<IoResult<void>> close_previous_node_connections(const CoreHandle& core,
                                                          std::string previous_node,
                                                          std::string expected_current_node) {
  // Both names must be handle nodes and must differ; otherwise the result is controller_failed
  // before any request is made.
  if (!core.has_node(previous_node) || !core.has_node(expected_current_node) ||
      previous_node == expected_current_node)
    co_return fail(controller_failed());
  // kRequestTimeout is both each request's time-out and the bound over all the steps, including
  // every DELETE.
  auto bounded = within(core, kRequestTimeout,
                        close_previous_steps(core, previous_node, expected_current_node));
  co_return co_await std::move(bounded);
}

}  // namespace managed_v3::controller
