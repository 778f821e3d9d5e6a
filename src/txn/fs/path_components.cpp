/*
 * Splits Windows path text into a prefix, a root and named components by scanning units, with no
 * system calls. parse_prefix picks the prefix kind and length, and split_path walks the rest,
 * recording each component with its end offset. Equality, parent, file name and verbatim
 * conversion all work from that split; parent_path cuts the text at the second-last component's
 * end.
 */
#include "txn/fs/path_components.h"

namespace txn::fs {

namespace {

bool is_separator(char16_t c, bool verbatim) {
  return c == u'\\' || (!verbatim && c == u'/');
}

bool is_ascii_letter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

char16_t ascii_upper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Index of the next separator at or after `from`, or the text's size.
std::size_t next_separator(std::u16string_view text, std::size_t from, bool verbatim) {
  while (from < text.size() && !is_separator(text[from], verbatim)) ++from;
  return from;
}

// The prefix's kind and its length in units.
std::pair<PrefixKind, std::size_t> parse_prefix(std::u16string_view path) {
  // Two leading separators of either kind open the UNC, device and verbatim forms; "\\?\" itself
  // must match with backslashes exactly.
  if (path.size() >= 2 && is_separator(path[0], false) && is_separator(path[1], false)) {
    if (path.substr(0, 4) == u"\\\\?\\") {
      const std::u16string_view rest = path.substr(4);
      if (rest.size() >= 4 && (rest.substr(0, 4) == u"UNC\\")) {
        // For \\?\UNC\srv\share\x the server ends at index 11 and the share at 17, so the prefix
        // is the 17 units \\?\UNC\srv\share.
        const std::size_t server_end = next_separator(path, 8, true);
        const std::size_t share_end =
            server_end < path.size() ? next_separator(path, server_end + 1, true) : server_end;
        return {PrefixKind::verbatim_unc, share_end};
      }
      // A verbatim drive counts only when the letter and colon end the path or are followed by
      // '\'; \\?\C:x falls to plain verbatim.
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == u':' &&
          (rest.size() == 2 || rest[2] == u'\\')) {
        return {PrefixKind::verbatim_disk, 6};
      }
      return {PrefixKind::verbatim, next_separator(path, 4, true)};
    }
    if (path.size() >= 4 && path[2] == u'.' && is_separator(path[3], false)) {
      return {PrefixKind::device, next_separator(path, 4, false)};
    }
    // Any other double-separator start is UNC; \\srv alone gives a prefix running to the end with
    // no share.
    const std::size_t server_end = next_separator(path, 2, false);
    const std::size_t share_end =
        server_end < path.size() ? next_separator(path, server_end + 1, false) : server_end;
    return {PrefixKind::unc, share_end};
  }
  // A drive gets a 2-unit prefix whether or not a root follows, so C:x splits into "C:" and the
  // name x.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == u':') {
    return {PrefixKind::disk, 2};
  }
  return {PrefixKind::none, 0};
}

bool is_verbatim_kind(PrefixKind kind) {
  return kind == PrefixKind::verbatim || kind == PrefixKind::verbatim_disk ||
         kind == PrefixKind::verbatim_unc;
}

bool prefixes_equal(PrefixKind kind, std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  const bool verbatim = is_verbatim_kind(kind);
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i];
    char16_t y = b[i];
    if (!verbatim) {
      if (x == u'/') x = u'\\';
      if (y == u'/') y = u'\\';
    }
    // Only the drive letter is case-folded, at index 0 of "C:" or index 4 of "\\?\C:"; server and
    // share names compare exactly.
    const bool drive_letter =
        (kind == PrefixKind::disk && i == 0) || (kind == PrefixKind::verbatim_disk && i == 4);
    if (drive_letter) {
      x = ascii_upper(x);
      y = ascii_upper(y);
    }
    if (x != y) return false;
  }
  return true;
}

}  // namespace

SplitPath split_path(std::u16string_view path) {
  SplitPath out;
  const auto [kind, prefix_length] = parse_prefix(path);
  out.prefix = kind;
  const bool verbatim = is_verbatim_kind(kind);
  if (prefix_length > 0) {
    out.components.push_back({ComponentKind::prefix, path.substr(0, prefix_length), prefix_length});
  }
  std::size_t pos = prefix_length;
  // Every prefix but a plain drive carries its root even without a separator after it.
  const bool implicit_root = kind != PrefixKind::none && kind != PrefixKind::disk;
  // For C:\a the root is the '\' at index 2, ending at 3; for \\srv\share\a the separator after
  // the share becomes the root the same way.
  if (pos < path.size() && is_separator(path[pos], verbatim)) {
    out.components.push_back({ComponentKind::root, path.substr(pos, 1), pos + 1});
    ++pos;
  } else if (implicit_root) {
    out.components.push_back({ComponentKind::root, {}, pos});
  }
  // This is true only when no prefix or root was recorded. A leading "." is therefore kept only in
  // a relative path such as .\a; elsewhere "." is dropped unless the path is verbatim.
  bool first = out.components.empty();
  while (pos < path.size()) {
    // Runs of separators are skipped here, so doubled separators yield no empty names.
    if (is_separator(path[pos], verbatim)) {
      ++pos;
      continue;
    }
    const std::size_t end = next_separator(path, pos, verbatim);
    const std::u16string_view name = path.substr(pos, end - pos);
    if (name == u".") {
      if (first || verbatim) out.components.push_back({ComponentKind::current, name, end});
    } else if (name == u"..") {
      out.components.push_back({ComponentKind::parent, name, end});
    } else {
      out.components.push_back({ComponentKind::name, name, end});
    }
    first = false;
    pos = end;
  }
  return out;
}

bool components_equal(std::u16string_view a, std::u16string_view b) {
  const SplitPath x = split_path(a);
  const SplitPath y = split_path(b);
  if (x.prefix != y.prefix || x.components.size() != y.components.size()) return false;
  for (std::size_t i = 0; i < x.components.size(); ++i) {
    const PathComponent& p = x.components[i];
    const PathComponent& q = y.components[i];
    if (p.kind != q.kind) return false;
    switch (p.kind) {
      case ComponentKind::prefix:
        if (!prefixes_equal(x.prefix, p.text, q.text)) return false;
        break;
      case ComponentKind::root:
      // Root, "." and ".." compare by kind alone, so a root '/' equals a root '\'.
      case ComponentKind::current:
      case ComponentKind::parent:
        break;
      case ComponentKind::name:
        // Names compare exactly, so a difference in case makes paths unequal.
        if (p.text != q.text) return false;
        break;
    }
  }
  return true;
}

bool optional_components_equal(const std::optional<sys::Path>& a,
                               const std::optional<sys::Path>& b) {
  if (!a || !b) return !a && !b;
  return components_equal(*a, *b);
}

std::optional<sys::Path> parent_path(std::u16string_view path) {
  const SplitPath split = split_path(path);
  if (split.components.empty()) return std::nullopt;
  const ComponentKind last = split.components.back().kind;
  if (last == ComponentKind::prefix || last == ComponentKind::root) return std::nullopt;
  // A lone relative name such as "a" has the empty text as parent, and "C:a" gives "C:".
  if (split.components.size() == 1) return sys::Path();
  return sys::Path(path.substr(0, split.components[split.components.size() - 2].end));
}

std::optional<sys::Path> file_name(std::u16string_view path) {
  const SplitPath split = split_path(path);
  if (split.components.empty() || split.components.back().kind != ComponentKind::name) {
    return std::nullopt;
  }
  return sys::Path(split.components.back().text);
}

sys::Path join_path(std::u16string_view base, std::u16string_view name) {
  sys::Path out(base);
  if (!out.empty() && out.back() != u'\\' && out.back() != u'/') out.push_back(u'\\');
  out.append(name);
  return out;
}

bool is_verbatim(std::u16string_view path) {
  return path.substr(0, 4) == u"\\\\?\\";
}

sys::Path verbatim_path(std::u16string_view path) {
  switch (parse_prefix(path).first) {
    case PrefixKind::disk:
      // Only a rooted drive path is made verbatim; C:a, relative to the drive's current folder, is
      // returned unchanged.
      if (path.size() > 2 && path[2] == u'\\') return u"\\\\?\\" + sys::Path(path);
      return sys::Path(path);
    case PrefixKind::unc:
      // \\srv\share becomes \\?\UNC\srv\share; a UNC path written with '/' separators is returned
      // as it stands.
      if (path[0] == u'\\' && path[1] == u'\\') return u"\\\\?\\UNC\\" + sys::Path(path.substr(2));
      return sys::Path(path);
    default:
      return sys::Path(path);
  }
}

}  // namespace txn::fs
