#pragma once
// The nesting policy that every JSON text passes before it is decoded or sent: at most 16 open
// arrays and objects. One pass over the bytes with constant memory; brackets inside strings do
// not count and the kinds of brackets are not matched (the decoder refuses such texts later).

#include <cstddef>
#include <string_view>

#include "common/io_error.h"

namespace managed_v3::policy {

inline constexpr std::size_t kMaxJsonNesting = 16;

// Fails with "invalid_frame" when the depth exceeds 16, a closer has no opener, or the text ends
// inside a string or with a container open. An empty text passes.
common::IoResult<void> check_json_nesting(std::string_view text);

}  // namespace managed_v3::policy
