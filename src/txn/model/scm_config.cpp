/*
 * Builds the fixed service configuration for a root. Trailing backslashes are dropped first, so
 * the root "C:\App\" yields the quoted path "C:\App\resources\zelvor-service.exe". The
 * dependencies list stays empty.
 */
#include "txn/model/scm_config.h"

namespace txn::model {

ScmConfig desired_scm_config(std::string_view root) {
  while (!root.empty() && root.back() == '\\') root.remove_suffix(1);
  ScmConfig config;
  config.service_type = "own_process";
  config.start_type = "auto";
  config.error_control = "normal";
  config.binary_path = "\"" + std::string(root) + "\\resources\\zelvor-service.exe\"";
  config.account = "LocalSystem";
  config.display_name = "Zelvor Service";
  config.description = "Zelvor managed runtime v3";
  return config;
}

}  // namespace txn::model
