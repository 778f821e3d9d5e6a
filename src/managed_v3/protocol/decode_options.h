#pragma once
// The strictness with which the service decodes what a pipe client sends.

#include "managed_v3/json/reader.h"

namespace managed_v3 {

// Unknown keys refused; enumerations as "name", {"name":null} or {"name":{}}; array forms hold
// every field except a trailing owner_op.
inline constexpr json::Options kRequestDecodeOptions{json::UnknownKeys::Reject,
                                                     json::EnumForms::StringOrUnitObject,
                                                     json::ArrayForm::TrailingMayBeLeftOut};

}  // namespace managed_v3
