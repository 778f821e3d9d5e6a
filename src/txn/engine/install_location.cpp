#include "txn/engine/install_location.h"

#include "common/utf16.h"
#include "txn/engine/path_compare.h"

namespace txn::engine {

namespace {

// The binary path without the one pair of double quotes around it; none for any other quote.
std::optional<std::u16string_view> unquoted_binary(std::u16string_view path) {
  if (path.starts_with(u'"')) {
    if (path.size() == 1) return std::nullopt;
    if (path.ends_with(u'"')) path = path.substr(1, path.size() - 2);
  }
  if (path.find(u'"') != std::u16string_view::npos) return std::nullopt;
  return path;
}

}  // namespace

bool matches_install_location(const sys::Path& root,
                              const std::optional<model::ScmConfig>& installed,
                              const std::optional<std::u16string>& install_location) {
  if (installed) {
    const auto binary_path = common::utf8_to_utf16(installed->binary_path);
    if (!binary_path) return false;
    const auto binary = unquoted_binary(*binary_path);
    if (!binary || binary->empty() || !is_absolute_path(*binary)) return false;
    if (!same_path(*binary, root + u"\\resources\\zelvor-service.exe")) return false;
  }
  if (!install_location) return true;
  std::u16string_view location(*install_location);
  if (location.size() > 1 && location.starts_with(u'"') && location.ends_with(u'"')) {
    location = location.substr(1, location.size() - 2);
  }
  return same_path(location, root);
}

}  // namespace txn::engine
