/*
 * Builds the list of the service's own folder names, passing each through the relative-path
 * parser, and returns none as soon as either name fails it.
 */
#include "txn/engine/service_data_dirs.h"

#include "txn/model/relative_path.h"

namespace txn::engine {

std::optional<std::vector<std::string>> service_data_dirs() {
  std::vector<std::string> dirs;
  for (const std::string_view name : {kPrivateStoreDir, kServiceLogsDir}) {
    auto checked = model::parse_relative_path(name);
    if (!checked) return std::nullopt;
    dirs.push_back(std::move(*checked));
  }
  return dirs;
}

}  // namespace txn::engine
