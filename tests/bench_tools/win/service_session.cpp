/*
 * Client side of the service protocol: `call` frames a request, exchanges it over the pipe and
 * turns the reply body into a `Reply` through `parse_reply`, while `ServiceSession` keeps a rising
 * request id and the last nonzero server pid seen. `status` and `stop_and_wait` build on `call`,
 * and the stop request reuses the token of the status read just before it. The clock helpers time
 * exchanges.
 */
#include "tests/bench_tools/win/service_session.h"

#include "tests/bench_tools/bench_requests.h"

namespace bench_tools::win {

std::optional<Reply> parse_reply(const std::string& body) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object, so the next
  // check returns nothing.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("result") || !json.contains("token")) return std::nullopt;
  const auto& result = json["result"];
  const auto& token = json["token"];
  if (!result.is_object() || !result.contains("type") || !result["type"].is_string() ||
      !token.is_object()) {
    return std::nullopt;
  }
  Reply reply;
  reply.type = result["type"].get<std::string>();
  if (result.contains("data")) reply.data = result["data"];
  // The error code is set only for error replies whose data is a string; otherwise it stays empty.
  if (reply.type == "error" && reply.data.is_string()) reply.error = reply.data.get<std::string>();
  // `at` and `get` throw on a missing key or a wrong type, so a partial token yields nothing.
  try {
    reply.token.service_instance = token.at("service_instance").get<std::string>();
    reply.token.generation = token.at("generation").get<std::uint64_t>();
    reply.token.intent_epoch = token.at("intent_epoch").get<std::uint64_t>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return reply;
}

std::string lifecycle_of(const nlohmann::json& status) {
  if (status.is_object() && status.contains("lifecycle") && status["lifecycle"].is_string())
    return status["lifecycle"].get<std::string>();
  return "";
}

std::optional<Reply> ServiceSession::call(const std::string& request_text) {
  const auto result = pipe_exchange(pipe_, frame(request_text));
  // The pid is kept even when no reply came back.
  if (result.server_pid != 0) server_pid_ = result.server_pid;
  if (result.status != ExchangeStatus::replied) return std::nullopt;
  return parse_reply(result.reply);
}

std::optional<Reply> ServiceSession::status() {
  return call(status_request(next_id()));
}

bool ServiceSession::stop_and_wait(DWORD timeout_ms) {
  const auto current = status();
  if (!current) return false;
  const auto lifecycle = lifecycle_of(current->data);
  if (lifecycle == "stopped") return true;
  const managed_v3::StopToken token{current->token.service_instance, current->token.intent_epoch};
  const auto reply = call(stop_request(next_id(), token));
  if (!reply || reply->type != "status") return false;
  // Polls every 20 ms; a failed lifecycle also ends the wait, so true does not mean stopped.
  return wait_status(
             timeout_ms, 20,
             [](const std::string& l, const Reply&) { return l == "stopped" || l == "failed"; })
      .has_value();
}

double now_us() {
  // Queried once, on the first call.
  static const double frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  // A count of 3,000,000 at 10,000,000 ticks per second gives 300,000 microseconds.
  return static_cast<double>(c.QuadPart) * 1e6 / frequency;
}

std::uint64_t wall_time_100ns() {
  FILETIME t;
  ::GetSystemTimePreciseAsFileTime(&t);
  return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace bench_tools::win
