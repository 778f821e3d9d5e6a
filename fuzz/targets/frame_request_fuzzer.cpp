// Reading a request frame and decoding its envelope, as a connection does; then writing a reply
// that echoes the request's texts and numbers through the bounded writer.
//
// Input: one byte of settings (the limit, whether the harness supplies the length prefix, whether
// the deadline has already passed), one byte that cuts the stream into chunks, then the bytes the
// client sends. read_frame must agree with a plain reading of the frame rule and never read past
// the body; a decoded envelope must be strict JSON whose numbers and action the generic JSON
// parser reads the same way; the reply must fit its limit exactly when its text does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async/manual_clock.h"
#include "managed_v3/policy/json_nesting.h"
#include "managed_v3/protocol/limits.h"
#include "managed_v3/protocol/reply_json.h"
#include "managed_v3/protocol/request_json.h"
#include "managed_v3/transport/frame.h"
#include "managed_v3/transport/memory_stream.h"
#include "support/check.h"
#include "support/run_awaitable.h"

namespace {

using namespace managed_v3;
using fuzz::check;

constexpr std::string_view kInvalidFrame = "invalid_frame";
constexpr std::string_view kDeadline = "request_deadline_exceeded_reconcile_status";

struct Expected {
  std::optional<std::string> body;
  std::string_view error;
};

// The frame rule read plainly: four length bytes, a length from 1 to the limit (at most 8 MiB),
// that many body bytes, and a body that passes the nesting policy.
Expected expected_frame(std::string_view sent, std::size_t limit, bool deadline_passed) {
  if (deadline_passed) return {std::nullopt, kDeadline};
  if (sent.size() < 4) return {std::nullopt, kInvalidFrame};
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(sent[i]);
  const std::size_t effective = limit < 8 * 1024 * 1024 ? limit : 8 * 1024 * 1024;
  if (length == 0 || length > effective || sent.size() - 4 < length) {
    return {std::nullopt, kInvalidFrame};
  }
  const std::string body(sent.substr(4, length));
  if (!policy::check_json_nesting(body).ok()) return {std::nullopt, kInvalidFrame};
  return {body, {}};
}

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// The envelope as the generic parser reads it must carry the same numbers and action.
void check_against_generic_parse(std::string_view body, const RequestEnvelope& envelope) {
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  check(!j.is_discarded(), "a decoded request is JSON the generic parser accepts");
  const nlohmann::json* protocol = nullptr;
  const nlohmann::json* request_id = nullptr;
  const nlohmann::json* op = nullptr;
  if (j.is_object()) {
    protocol = &j.at("protocol"), request_id = &j.at("request_id"), op = &j.at("op");
  } else {
    check(j.is_array() && j.size() == 3, "an envelope is an object or an array of three");
    protocol = &j[0], request_id = &j[1], op = &j[2];
  }
  check(unsigned_of(*protocol) == envelope.protocol, "protocol read the same");
  check(unsigned_of(*request_id) == envelope.request_id, "request_id read the same");
  const nlohmann::json* action = nullptr;
  if (op->is_object()) {
    action = &op->at("action");
  } else {
    check(op->is_array() && !op->empty(), "an op is an object or a non-empty array");
    action = &(*op)[0];
  }
  check(action->is_string() && action->get<std::string>() == wire_name(envelope.op.action()),
        "action read the same");
}

// The token and a text of the request, to echo in the reply.
StateToken token_of(const Request& request, std::string& text) {
  return std::visit(
      [&text](const auto& variant) -> StateToken {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (requires { variant.node; }) text = variant.node;
        if constexpr (requires { variant.previous_node; }) text = variant.previous_node;
        if constexpr (requires { variant.spec; }) text = variant.spec.selected_node;
        if constexpr (requires { variant.expected.generation; }) {
          return variant.expected;
        } else if constexpr (requires { variant.expected; }) {
          return StateToken{variant.expected.service_instance, 0, variant.expected.intent_epoch};
        } else {
          (void)sizeof(T);
          return StateToken{};
        }
      },
      request.value);
}

void check_reply(const RequestEnvelope& request) {
  std::string text;
  ResponseEnvelope reply;
  reply.request_id = request.request_id;
  reply.token = token_of(request.op, text);
  Status status;
  status.token = reply.token;
  status.selected_node = text;
  status.error = ErrorCode::Busy;
  reply.result.value = status;

  const std::size_t limit = reply_limit(request.op);
  check(limit <= 8 * 1024 * 1024, "a reply limit is at most 8 MiB");
  const auto bounded = encode_response_envelope(reply, limit);
  const auto unbounded = encode_response_envelope(reply, 8 * 1024 * 1024);
  check(unbounded.ok(), "a reply echoing a decoded request writes");
  check(bounded.ok() == (unbounded->size() <= limit), "a reply fits exactly when its text does");
  if (bounded.ok()) check(*bounded == *unbounded, "the bounded text is the whole text");

  const auto j = nlohmann::json::parse(*unbounded, nullptr, /*allow_exceptions=*/false);
  check(!j.is_discarded() && j.is_object(), "a reply is a JSON object");
  check(j.at("request_id").get<std::uint64_t>() == request.request_id, "request_id echoed");
  check(j.at("token").at("service_instance").get<std::string>() == reply.token.service_instance,
        "service_instance echoed");
  check(j.at("result").at("data").at("selected_node").get<std::string>() == text, "a text echoed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t settings = data[0];
  std::uint32_t chunk_state = data[1];
  std::string sent(reinterpret_cast<const char*>(data + 2), size - 2);

  std::size_t limit = kOrdinaryRequestLimit;
  switch (settings & 3) {
    case 1:
      limit = kOverflowRequestLimit;
      break;
    case 2:
      limit = (settings >> 4) * 16;
      break;  // small limits, to cross the boundary
    case 3:
      limit = static_cast<std::size_t>(-1);
      break;
    default:
      break;
  }
  if ((settings & 4) != 0) {
    const auto n = static_cast<std::uint32_t>(sent.size());
    sent.insert(0, std::string{static_cast<char>(n), static_cast<char>(n >> 8),
                               static_cast<char>(n >> 16), static_cast<char>(n >> 24)});
  }
  const bool deadline_passed = (settings & 8) != 0;

  common::async::asio::io_context context;
  transport::MemoryStream stream(context.get_executor());
  for (std::size_t at = 0; at < sent.size();) {
    // A small generator cuts the stream; 0 sends it whole.
    std::size_t chunk = sent.size() - at;
    if (data[1] != 0) {
      chunk_state = chunk_state * 1103515245u + 12345u;
      chunk = 1 + (chunk_state >> 16) % 7;
      if (chunk > sent.size() - at) chunk = sent.size() - at;
    }
    stream.push_input(sent.substr(at, chunk));
    at += chunk;
  }
  stream.set_end_after_input(true);

  common::async::ManualClock clock;
  const auto deadline =
      deadline_passed ? clock.now() - std::chrono::seconds(1) : transport::kNoDeadline;
  const auto result = fuzz::run_awaitable<common::IoResult<std::string>>(
      context, [&] { return transport::read_frame(stream, limit, clock, deadline); });
  check(result.has_value(), "read_frame ends when the stream has ended");

  const Expected expected = expected_frame(sent, limit, deadline_passed);
  if (expected.body) {
    check(result->ok() && **result == *expected.body, "read_frame returns exactly the body");
    check(stream.consumed() == 4 + expected.body->size(), "nothing after the body is read");
  } else {
    check(!result->ok() && result->error().text == expected.error,
          "read_frame fails as the rule says");
  }
  check(stream.consumed() <= sent.size(), "reads stay within what was sent");
  if (!result->ok()) return 0;

  const auto envelope = decode_request_envelope(**result);
  if (!envelope) return 0;
  check(decode_request_envelope(**result) == envelope, "decoding is deterministic");
  check_against_generic_parse(**result, *envelope);
  check_reply(*envelope);
  return 0;
}
