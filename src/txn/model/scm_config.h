#pragma once
// A service configuration as the journal stores it, and the configuration the installer wants
// for "zelvor_service". The journal keeps the texts as they are; their mapping to the service
// control manager's numbers belongs to the service control manager operations.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace txn::model {

struct ScmConfig {
  std::string service_type;
  std::string start_type;
  std::string error_control;
  std::string binary_path;
  std::vector<std::string> dependencies;
  std::string account;
  std::string display_name;
  std::optional<std::string> description;

  bool operator==(const ScmConfig&) const = default;
};

// own_process, auto, normal, the quoted path of "zelvor-service.exe" in the root's "resources"
// folder (trailing backslashes of the root dropped, nothing else of it changed), no
// dependencies, LocalSystem, "Zelvor Service", "Zelvor managed runtime v3".
ScmConfig desired_scm_config(std::string_view root);

}  // namespace txn::model
