#pragma once
// The size limits of request and reply bodies.

#include <cstddef>

#include "managed_v3/protocol/request.h"

namespace managed_v3 {

// Request bodies: an ordinary connection, and one admitted on the overflow permit.
inline constexpr std::size_t kOrdinaryRequestLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kOverflowRequestLimit = 64 * 1024;

inline constexpr std::size_t kReadNodesReplyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kReadMetricsReplyLimit = 4096;
inline constexpr std::size_t kDefaultReplyLimit = 64 * 1024;

// The reply limit follows the decoded request's variant, whatever the reply: an error reply to
// read_nodes may also use 2 MiB, one to read_metrics only 4096 bytes.
std::size_t reply_limit(const Request& request);

}  // namespace managed_v3
