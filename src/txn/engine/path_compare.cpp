/*
 * Compares paths lexically. path_is_under strips rename and object-manager decorations from the
 * candidate and prefixes from the folder, normalizes both, then looks for an equal path or a
 * prefix followed by a separator, with ASCII case folded. same_path is containment both ways, and
 * any_rename_under applies path_is_under to both sides of each pending rename.
 */
#include "txn/engine/path_compare.h"

#include <algorithm>
#include <vector>

#include "txn/fs/path_components.h"
#include "txn/registry/registry.h"

namespace txn::engine {

namespace {

bool starts_with_folded(std::u16string_view text, std::u16string_view start) {
  return text.size() >= start.size() &&
         registry::eq_ignore_ascii_case_wide(text.substr(0, start.size()), start);
}

// The path without the object manager's "\??\" and the verbatim "\\?\" prefixes.
std::u16string_view without_object_prefixes(std::u16string_view path) {
  // Each prefix is removed at most once, the object manager's before the verbatim one.
  if (path.starts_with(u"\\??\\")) path.remove_prefix(4);
  if (path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
  return path;
}

// The candidate without the decorations a pending rename or the object manager puts in front.
std::u16string_view undecorated(std::u16string_view candidate) {
  const auto drop_bangs = [&] {
    while (candidate.starts_with(u'!')) candidate.remove_prefix(1);
  };
  if (candidate.starts_with(u'*')) {
    candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.front() >= u'0' && candidate.front() <= u'9') {
      candidate.remove_prefix(1);
    }
  }
  drop_bangs();
  candidate = without_object_prefixes(candidate);
  drop_bangs();
  return candidate;
}

// "UNC\server\share" as the object manager names a share, back in its Win32 form.
std::u16string with_plain_unc(std::u16string_view path) {
  std::u16string out(path);
  // Only the first four units are replaced: "UNC\srv\sh" becomes "\\srv\sh".
  if (starts_with_folded(out, u"UNC\\")) out.replace(0, 4, u"\\\\");
  return out;
}

// The folder without the object manager's or the verbatim prefix, as the candidate is cleaned:
// a root kept in the verbatim form still holds what the system reports in the plain one.
std::u16string undecorated_folder(std::u16string_view folder) {
  const std::u16string_view bare = without_object_prefixes(folder);
  // A folder without either prefix is kept as it is, so a bare "UNC\..." folder is not rewritten.
  return bare.size() == folder.size() ? std::u16string(folder) : with_plain_unc(bare);
}

}  // namespace

std::u16string normalize_path(std::u16string_view path) {
  std::u16string_view prefix;
  bool root = false;
  std::vector<std::u16string_view> names;  // ".." kept where nothing was there to take away
  for (const fs::PathComponent& component : fs::split_path(path).components) {
    switch (component.kind) {
      case fs::ComponentKind::prefix:
        prefix = component.text;
        break;
      case fs::ComponentKind::root:
        root = true;
        break;
      case fs::ComponentKind::current:
        break;
      case fs::ComponentKind::parent:
        // Without a prefix or root, an unmatched ".." is kept: "a\..\..\b" yields "..\b". Under a
        // prefix or root it is dropped.
        if (!names.empty() && names.back() != u"..") {
          names.pop_back();
        } else if (prefix.empty() && !root) {
          names.push_back(component.text);
        }
        break;
      case fs::ComponentKind::name:
        names.push_back(component.text);
        break;
    }
  }
  std::u16string out(prefix);
  if (root) out += u'\\';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += u'\\';
    out += names[i];
  }
  // The separators are replaced after joining; a high surrogate followed by a low one is skipped
  // as a pair, and any other surrogate unit becomes U+FFFD.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char16_t unit = out[i];
    if (unit == u'/') {
      out[i] = u'\\';
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 &&
               out[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out[i] = u'\uFFFD';
    }
  }
  return out;
}

bool path_is_under(std::u16string_view candidate, std::u16string_view folder) {
  const std::u16string under = normalize_path(with_plain_unc(undecorated(candidate)));
  std::u16string base = normalize_path(undecorated_folder(folder));
  while (!base.empty() && base.back() == u'\\') base.pop_back();
  if (base.empty()) return false;
  if (under.size() == base.size()) return registry::eq_ignore_ascii_case_wide(under, base);
  // The separator check keeps "C:\xy" from counting as under "C:\x".
  return under.size() > base.size() && starts_with_folded(under, base) &&
         under[base.size()] == u'\\';
}

bool same_path(std::u16string_view a, std::u16string_view b) {
  return path_is_under(a, b) && path_is_under(b, a);
}

bool any_rename_under(std::span<const registry::PendingRename> pairs, std::u16string_view folder) {
  for (const registry::PendingRename& pair : pairs) {
    if (path_is_under(pair.source, folder) || path_is_under(pair.target, folder)) return true;
  }
  return false;
}

bool equal_ascii_folded(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    // Only A-Z are folded; bytes of multibyte UTF-8 compare exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_absolute_path(std::u16string_view path) {
  const fs::SplitPath split = fs::split_path(path);
  const auto has = [&](fs::ComponentKind kind) {
    return std::ranges::any_of(split.components,
                               [&](const fs::PathComponent& c) { return c.kind == kind; });
  };
  // A disk prefix also needs a root: "C:x" is drive-relative and refused, "C:\x" is accepted. Any
  // other prefix kind counts as absolute on its own.
  return split.prefix != fs::PrefixKind::none &&
         (split.prefix != fs::PrefixKind::disk || has(fs::ComponentKind::root));
}

}  // namespace txn::engine
