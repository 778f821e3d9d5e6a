#pragma once
// Decoding of the service's reply frames as the installer accepts them: strict about content,
// lenient about layout. Every record takes its keys in any order or its values as an array in
// declared order (optional fields present there too, null for none); unknown and repeated keys,
// missing required fields and numbers beyond their width fail. The adjacently tagged result is
// read whichever of "type" and "data" comes first; "done" may leave "data" out or give null.
// Enumerations are their exact wire names, also as an object whose only key is the name with a
// null value.

#include <optional>
#include <string_view>

#include "managed_v3/json/reader.h"
#include "managed_v3/protocol/reply.h"

namespace managed_v3::client {

inline constexpr json::Options kReplyDecodeOptions{
    json::UnknownKeys::Reject, json::EnumForms::StringOrNullObject, json::ArrayForm::EveryField};

// The body of one reply frame (one JSON value, optionally surrounded by white space). Any
// failure is the same: no value and no detail (the exchange reports it as "invalid_frame").
std::optional<ResponseEnvelope> read_response_envelope(std::string_view body);

// One result at the reader's position.
[[nodiscard]] bool read_reply(json::Reader& reader, Reply& out);

}  // namespace managed_v3::client
