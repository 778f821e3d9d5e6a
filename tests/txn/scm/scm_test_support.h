#pragma once
// What the service tests share: the configuration the installer writes for a binary, the
// outcome of an operation as one comparable text, and a readable form of a configuration.

#include <ostream>
#include <string>

#include "common/io_error.h"
#include "txn/model/scm_config.h"

namespace txn::model {
// Shown field by field when a comparison fails.
inline void PrintTo(const ScmConfig& c, std::ostream* out) {
  *out << "{" << c.service_type << ", " << c.start_type << ", " << c.error_control << ", ["
       << c.binary_path << "], deps:";
  for (const auto& d : c.dependencies) *out << " [" << d << "]";
  *out << ", " << c.account << ", [" << c.display_name << "], [" << c.description.value_or("<none>")
       << "]}";
}
}  // namespace txn::model

namespace test_support {

// Own process, LocalSystem, "Zelvor Service" with its description, for a stored binary path.
inline txn::model::ScmConfig service_config(std::string binary_path,
                                            std::string start_type = "auto") {
  return txn::model::ScmConfig{"own_process",
                               std::move(start_type),
                               "normal",
                               std::move(binary_path),
                               {},
                               "LocalSystem",
                               "Zelvor Service",
                               "Zelvor managed runtime v3"};
}

// "ok", "os:N" for a Windows error, else the error's text (with "/kind" when asked).
template <class T>
std::string outcome(const common::IoResult<T>& result, bool with_kind = false) {
  if (result.ok()) return "ok";
  const common::IoError& error = result.error();
  if (error.os_error != 0) return "os:" + std::to_string(error.os_error);
  if (!with_kind) return error.text;
  return error.text + "/" + std::string(common::kind_name(error.kind));
}

}  // namespace test_support
