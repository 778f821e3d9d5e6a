// The installer's reading of a reply body, as its exchange decodes every frame the service
// sends, followed by the checks a decoded reply meets.
//
// Input: the reply body. A decoded envelope must be JSON the generic parser accepts with the
// same protocol and request id; written again by the service's own reply writer it must decode
// to the very same envelope; the response validation and the capability check must hold for it
// or refuse it, never fail otherwise.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "managed_v3/client/reply_reader.h"
#include "managed_v3/client/response_checks.h"
#include "managed_v3/protocol/reply_json.h"
#include "support/check.h"

namespace {

using namespace managed_v3;
using fuzz::check;

// The value of an envelope member in the object or the array form.
const nlohmann::json* member(const nlohmann::json& envelope, const char* key, std::size_t index) {
  if (envelope.is_object()) {
    const auto found = envelope.find(key);
    return found == envelope.end() ? nullptr : &*found;
  }
  if (envelope.is_array() && envelope.size() > index) return &envelope[index];
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = client::read_response_envelope(body);
  if (!decoded) return 0;

  nlohmann::json generic;
  try {
    generic = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    check(false, "a decoded reply is JSON");
  }
  const auto* protocol = member(generic, "protocol", 0);
  const auto* request_id = member(generic, "request_id", 1);
  check(protocol != nullptr && protocol->is_number_unsigned() &&
            protocol->get<std::uint64_t>() == decoded->protocol,
        "the protocol is read as the generic parser reads it");
  check(request_id != nullptr && request_id->is_number_unsigned() &&
            request_id->get<std::uint64_t>() == decoded->request_id,
        "the request id is read as the generic parser reads it");

  const auto written = encode_response_envelope(*decoded, 16 * 1024 * 1024);
  if (written.ok()) {
    const auto again = client::read_response_envelope(*written);
    check(again.has_value() && *again == *decoded, "the service's form of a reply reads back");
  }

  // Either verdict is fine; neither may break.
  (void)client::validate_response(*decoded, decoded->request_id).ok();
  if (const auto* capabilities = std::get_if<Capabilities>(&decoded->result.value)) {
    (void)client::check_capabilities(*capabilities).ok();
  }
  return 0;
}
