#include "txn/engine/canonical_root.h"

#include "txn/fs/path_components.h"

namespace txn::engine {

namespace {

char16_t ascii_upper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// The root without the separators after its last name.
sys::Path without_trailing_separators(const sys::Path& root) {
  const fs::SplitPath split = fs::split_path(root);
  if (split.components.empty()) return root;
  const fs::PathComponent& last = split.components.back();
  if (last.kind == fs::ComponentKind::prefix || last.kind == fs::ComponentKind::root) return root;
  return root.substr(0, last.end);
}

// Whether GetFullPathNameW gave the plain path back as it is; a drive letter it changed only in
// case is the same drive.
bool unchanged_by_parser(const sys::Path& plain, const sys::Path& full, bool disk) {
  if (plain.size() != full.size()) return false;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const bool letter = disk && i == 0;
    if (letter ? ascii_upper(plain[i]) != ascii_upper(full[i]) : plain[i] != full[i]) return false;
  }
  return true;
}

}  // namespace

sys::Path canonical_root(sys::FileSystem& fs, const sys::Path& absolute_root) {
  sys::Path root = without_trailing_separators(absolute_root);
  const fs::PrefixKind prefix = fs::split_path(root).prefix;
  sys::Path plain;
  if (prefix == fs::PrefixKind::verbatim_disk) {
    plain = root.substr(4);  // "\\?\C:\x" -> "C:\x"
  } else if (prefix == fs::PrefixKind::verbatim_unc) {
    plain = u"\\\\" + root.substr(8);  // "\\?\UNC\srv\share\x" -> "\\srv\share\x"
  } else {
    return root;
  }
  auto full = fs.full_path(plain);
  if (!full || !unchanged_by_parser(plain, *full, prefix == fs::PrefixKind::verbatim_disk)) {
    return root;
  }
  return std::move(*full);
}

}  // namespace txn::engine
