#pragma once
// The two folders the service keeps under the root and owns: its private store and its
// lifecycle log folder. An apply leaves them out of its tree comparison and never moves,
// replaces or prunes them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace txn::engine {

inline constexpr std::string_view kPrivateStoreDir = ".zelvor-service-v3";
inline constexpr std::string_view kServiceLogsDir = "service-logs";

// The two names, in this order, each through the relative-path rule; none when one fails it.
std::optional<std::vector<std::string>> service_data_dirs();

}  // namespace txn::engine
