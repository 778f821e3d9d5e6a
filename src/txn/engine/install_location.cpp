/*
 * Checks a root against the installed service's binary path and against the Uninstall entry's
 * InstallLocation. Each check is skipped when its value is absent, so with neither value present
 * the root matches.
 */
#include "txn/engine/install_location.h"

#include "common/utf16.h"
#include "txn/engine/image_path.h"
#include "txn/engine/path_compare.h"

namespace txn::engine {

bool matches_install_location(const sys::Path& root,
                              const std::optional<model::ScmConfig>& installed,
                              const std::optional<std::u16string>& install_location) {
  if (installed) {
    // A binary path that fails UTF-8 conversion, is empty or is not absolute counts as a mismatch.
    const auto binary_path = common::utf8_to_utf16(installed->binary_path);
    if (!binary_path) return false;
    // Quoted or bare: either names the file, and the question here is only where it lies.
    const auto binary = split_image_path(*binary_path);
    if (!binary || binary->path.empty() || !is_absolute_path(binary->path)) return false;
    if (!same_path(binary->path, root + u"\\resources\\zelvor-service.exe")) return false;
  }
  if (!install_location) return true;
  std::u16string_view location(*install_location);
  // More than one unit is required so a lone quote is not taken as a pair; unlike
  // split_image_path, a quote left inside is passed on to same_path.
  if (location.size() > 1 && location.starts_with(u'"') && location.ends_with(u'"')) {
    location = location.substr(1, location.size() - 2);
  }
  return same_path(location, root);
}

}  // namespace txn::engine
