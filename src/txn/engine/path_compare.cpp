#include "txn/engine/path_compare.h"

#include <vector>

#include "txn/registry/registry.h"

namespace txn::engine {

namespace {

bool is_separator(char16_t unit, bool verbatim) {
  return unit == u'\\' || (!verbatim && unit == u'/');
}

bool is_ascii_letter(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
}

bool starts_with_folded(std::u16string_view text, std::u16string_view start) {
  return text.size() >= start.size() &&
         registry::eq_ignore_ascii_case_wide(text.substr(0, start.size()), start);
}

// The end of the component that begins at `from`.
std::size_t component_end(std::u16string_view path, std::size_t from, bool verbatim) {
  while (from < path.size() && !is_separator(path[from], verbatim)) ++from;
  return from;
}

struct Parsed {
  std::u16string_view prefix;
  bool verbatim = false;
  bool disk = false;  // a drive prefix ("C:"), which needs a root of its own to be absolute
  bool root = false;
  std::vector<std::u16string_view> names;  // ".." kept where nothing was there to take away
};

Parsed parse(std::u16string_view path) {
  Parsed parsed;
  std::size_t at = 0;
  if (path.starts_with(u"\\\\?\\")) {
    parsed.verbatim = true;
    at = 4;
    if (starts_with_folded(path.substr(at), u"UNC\\")) {
      at = component_end(path, at + 4, true);                        // server
      if (at < path.size()) at = component_end(path, at + 1, true);  // share
    } else if (path.size() >= at + 2 && is_ascii_letter(path[at]) && path[at + 1] == u':') {
      at += 2;
    } else {
      at = component_end(path, at, true);
    }
  } else if (path.starts_with(u"\\\\.\\")) {
    at = component_end(path, 4, false);
  } else if (path.size() >= 2 && is_separator(path[0], false) && is_separator(path[1], false)) {
    at = component_end(path, 2, false);                             // server
    if (at < path.size()) at = component_end(path, at + 1, false);  // share
  } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == u':') {
    parsed.disk = true;
    at = 2;
  }
  parsed.prefix = path.substr(0, at);
  if (at < path.size() && is_separator(path[at], parsed.verbatim)) parsed.root = true;

  while (at < path.size()) {
    while (at < path.size() && is_separator(path[at], parsed.verbatim)) ++at;
    if (at == path.size()) break;
    const std::size_t end = component_end(path, at, parsed.verbatim);
    const std::u16string_view name = path.substr(at, end - at);
    at = end;
    if (name == u".") continue;
    if (name == u"..") {
      if (!parsed.names.empty() && parsed.names.back() != u"..") {
        parsed.names.pop_back();
      } else if (parsed.prefix.empty() && !parsed.root) {
        parsed.names.push_back(name);  // a relative path keeps what it cannot resolve
      }
      continue;
    }
    parsed.names.push_back(name);
  }
  return parsed;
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
  if (candidate.starts_with(u"\\??\\")) candidate.remove_prefix(4);
  if (candidate.starts_with(u"\\\\?\\")) candidate.remove_prefix(4);
  drop_bangs();
  return candidate;
}

}  // namespace

std::u16string normalize_path(std::u16string_view path) {
  const Parsed parsed = parse(path);
  std::u16string out(parsed.prefix);
  if (parsed.root) out += u'\\';
  for (std::size_t i = 0; i < parsed.names.size(); ++i) {
    if (i > 0) out += u'\\';
    out += parsed.names[i];
  }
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
  std::u16string cleaned(undecorated(candidate));
  if (starts_with_folded(cleaned, u"UNC\\")) cleaned.replace(0, 4, u"\\\\");
  const std::u16string under = normalize_path(cleaned);
  std::u16string base = normalize_path(folder);
  while (!base.empty() && base.back() == u'\\') base.pop_back();
  if (base.empty()) return false;
  if (under.size() == base.size()) return registry::eq_ignore_ascii_case_wide(under, base);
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

bool is_absolute_path(std::u16string_view path) {
  const Parsed parsed = parse(path);
  return !parsed.prefix.empty() && (!parsed.disk || parsed.root);
}

}  // namespace txn::engine
