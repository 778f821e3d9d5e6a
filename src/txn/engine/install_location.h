#pragma once
// Whether an install root is the one the system knows: the installed service's binary must be
// the root's "resources\zelvor-service.exe", and the Uninstall entry's InstallLocation (as the
// installer writes it, in double quotes) must name the root. Apply and remove refuse a root that
// another install's service or entry points elsewhere.

#include <optional>
#include <string>

#include "txn/model/scm_config.h"
#include "txn/sys/file_system.h"

namespace txn::engine {

// installed: the installed service's configuration, none when no service is installed;
// install_location: the Uninstall entry's InstallLocation, none when there is none.
bool matches_install_location(const sys::Path& root,
                              const std::optional<model::ScmConfig>& installed,
                              const std::optional<std::u16string>& install_location);

}  // namespace txn::engine
