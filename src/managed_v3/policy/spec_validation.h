#pragma once
// Validation of a decoded managed specification: everything it must satisfy beyond its JSON
// shape. A specification passes exactly as decoded (nothing is trimmed or normalised) or is
// refused with one error code.

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "managed_v3/protocol/error_code.h"
#include "managed_v3/protocol/spec.h"

namespace managed_v3::policy {

inline constexpr std::uint16_t kSupportedSchema = 2;
inline constexpr std::size_t kMaxNodes = 1024;

// The specification unchanged, or unsupported_schema (schema other than 2), invalid_managed_spec
// (node count or the first node that breaks a rule) or invalid_node (the selected node names
// none of the nodes). Checks run in that order and stop at the first failure.
common::Result<ManagedRuntimeSpec, ErrorCode> validate_spec(ManagedRuntimeSpec spec);

// 1 to 253 ASCII bytes: either the canonical dotted-decimal text of an IPv4 address, or labels of
// 1 to 63 letters, digits and '-' that begin and end with a letter or digit. No trailing dot,
// no IPv6 literal, no underscore.
bool is_valid_server_host(std::string_view host);

// A Shadowsocks 2022 password: 1 to 8 keys joined by ':', each the padded standard base64 text of
// exactly `key_size` bytes (16 or 32) and nothing but that text.
bool is_valid_ss2022_key(std::string_view password, std::size_t key_size);

}  // namespace managed_v3::policy
