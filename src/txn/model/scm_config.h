#pragma once
// A service configuration as the installer reads it from the service control manager, keeps it
// in the journal and writes it back: texts as they are, never tested here. Their meaning and
// their mapping to the service manager's numbers belong to txn::scm.

#include <optional>
#include <string>
#include <vector>

namespace txn::model {

struct ScmConfig {
  std::string service_type;               // "own_process"
  std::string start_type;                 // "boot", "system", "auto", "demand" or "disabled"
  std::string error_control;              // "ignore", "normal", "severe" or "critical"
  std::string binary_path;                // the service's command line, quotes included
  std::vector<std::string> dependencies;  // a load-order group with its leading "+"
  std::string account;
  std::string display_name;
  std::optional<std::string> description;

  friend bool operator==(const ScmConfig&, const ScmConfig&) = default;
};

}  // namespace txn::model
