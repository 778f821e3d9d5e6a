/*
 * Parses the platform's path prefixes and splits paths into components without system calls.
 * parse_path_prefix feeds is_absolute_path, split_trusted_path and parent_path, and
 * body_components splits the latter two. In verbatim paths only a backslash separates; elsewhere a
 * slash does too.
 */
#include "managed_v3/identity/trusted_path_rules.h"

#include "common/utf16.h"

namespace managed_v3::identity {
namespace {

bool is_separator(char16_t c) {
  return c == u'\\' || c == u'/';
}

bool is_ascii_letter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

char16_t unit_at(std::u16string_view path, std::size_t i) {
  // Past the end this returns 0, which matches no separator or letter, so lookahead needs no size
  // checks.
  return i < path.size() ? path[i] : 0;
}

// The length of the next component: up to the first separator ("\" only in verbatim paths).
std::size_t next_component_length(std::u16string_view path, bool verbatim) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (verbatim ? path[i] == u'\\' : is_separator(path[i])) return i;
  }
  return path.size();
}

// "server\share" after a UNC prefix: the units both take, and whether both are non-empty.
std::pair<std::size_t, bool> server_and_share(std::u16string_view rest, bool verbatim) {
  const std::size_t server = next_component_length(rest, verbatim);
  // If no separator follows the server, as in "srv", there is no share and the result is
  // incomplete.
  if (server == rest.size()) return {server, false};
  const std::u16string_view after = rest.substr(server + 1);
  const std::size_t share = next_component_length(after, verbatim);
  // For example, "srv\share\x" gives a server of 3 and a share of 5, so the result is {9, true}.
  return {server + 1 + share, server > 0 && share > 0};
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The components of the part after prefix and root, with "." and empty names dropped.
std::vector<Span> body_components(std::u16string_view path, std::size_t from, bool verbatim) {
  std::vector<Span> out;
  std::size_t i = from;
  // The <= visits an empty name after a trailing separator, then i passes the end and the loop
  // stops. For example, C:\a\\b from 3 gives spans 3–4 and 6–7; the empty name between them is
  // dropped.
  while (i <= path.size()) {
    const std::size_t length = next_component_length(path.substr(i), verbatim);
    const std::u16string_view name = path.substr(i, length);
    if (!name.empty() && name != u".") out.push_back({i, i + length});
    i += length + 1;
  }
  return out;
}

bool is_verbatim(PathPrefixKind kind) {
  return kind == PathPrefixKind::verbatim || kind == PathPrefixKind::verbatim_unc ||
         kind == PathPrefixKind::verbatim_disk;
}

// Prefix and root together: how many units they take.
std::size_t prefix_and_root_length(std::u16string_view path, const PathPrefix& prefix) {
  const bool verbatim = is_verbatim(prefix.kind);
  const char16_t next = unit_at(path, prefix.length);
  // The root is the one separator right after the prefix; after a verbatim prefix only a backslash
  // counts.
  const bool root = verbatim ? next == u'\\' : is_separator(next);
  return prefix.length + (root ? 1 : 0);
}

}  // namespace

PathPrefix parse_path_prefix(std::u16string_view path) {
  const auto normalized = [&](std::size_t i) {
    const char16_t c = unit_at(path, i);
    return c == u'/' ? u'\\' : c;
  };
  if (normalized(0) == u'\\' && normalized(1) == u'\\') {
    // This is compared literally, so "//?/" is not read as a verbatim prefix.
    if (path.substr(0, 4) == u"\\\\?\\") {
      const std::u16string_view rest = path.substr(4);
      if (rest.size() >= 4 && rest.substr(0, 3) == u"UNC" && is_separator(rest[3])) {
        const auto [length, complete] = server_and_share(rest.substr(4), true);
        (void)complete;
        // The 8 units of "\\?\UNC\" plus the server and share; an empty server or share is not
        // refused here.
        return {PathPrefixKind::verbatim_unc, 8 + length};
      }
      // "\\?\C:x" does not match and falls through to the plain verbatim case.
      if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == u':' &&
          (rest.size() == 2 || rest[2] == u'\\')) {
        return {PathPrefixKind::verbatim_disk, 6};
      }
      return {PathPrefixKind::verbatim, 4 + next_component_length(rest, true)};
    }
    if (normalized(2) == u'.' && normalized(3) == u'\\') {
      // A device prefix is "\\.\" plus its first name: "\\.\pipe" takes 8 units.
      return {PathPrefixKind::device, 4 + next_component_length(path.substr(4), false)};
    }
    const auto [length, complete] = server_and_share(path.substr(2), false);
    // For example, "\\srv\share\x" gives 2 + 9 = 11, while "\\srv" alone gives no prefix.
    if (complete) return {PathPrefixKind::unc, 2 + length};
    return {};
  }
  if (is_ascii_letter(unit_at(path, 0)) && unit_at(path, 1) == u':') {
    return {PathPrefixKind::disk, 2};
  }
  return {};
}

bool is_absolute_path(std::u16string_view path) {
  const PathPrefix prefix = parse_path_prefix(path);
  switch (prefix.kind) {
    case PathPrefixKind::none:
      return false;
    case PathPrefixKind::disk:
      return is_separator(unit_at(path, 2));
    default:
      // UNC, device and verbatim prefixes count as absolute even when nothing follows them.
      return true;
  }
}

bool is_drive_letter_path(std::u16string_view path) {
  return parse_path_prefix(path).kind == PathPrefixKind::disk && is_absolute_path(path);
}

common::Result<SplitPath, TrustFailure> split_trusted_path(std::u16string_view path) {
  // This is checked first, so "C:x" fails with kind 0 while "\\srv\share\x" fails with kind 1.
  if (!is_absolute_path(path)) {
    return common::fail(TrustFailure::make(TrustPosition::path, TrustKind::not_absolute));
  }
  const PathPrefix prefix = parse_path_prefix(path);
  if (prefix.kind != PathPrefixKind::disk) {
    return common::fail(TrustFailure::make(TrustPosition::path, TrustKind::no_drive_prefix));
  }
  SplitPath split;
  split.prefix = path.substr(0, prefix.length);
  split.components.push_back({ComponentKind::root, u"\\", TrustPosition::drive_root});
  // Starts past the root separator, whose presence is_absolute_path has ensured; here both
  // separators split.
  const auto names = body_components(path, prefix.length + 1, false);
  // "C:\" alone yields only the root, at drive_root.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::u16string_view text = path.substr(names[i].begin, names[i].end - names[i].begin);
    const TrustPosition position =
        i + 1 == names.size() ? TrustPosition::last : TrustPosition::intermediate;
    // ".." stays a component of its own, so check_component_name refuses it rather than it being
    // resolved.
    split.components.push_back(
        {text == u".." ? ComponentKind::parent : ComponentKind::name, text, position});
  }
  return split;
}

std::optional<TrustFailure> check_component_name(const PathComponent& component) {
  if (component.kind == ComponentKind::root) return std::nullopt;
  const auto refused = TrustFailure::make(component.position, TrustKind::forbidden_name);
  if (component.kind == ComponentKind::parent) return refused;
  const std::u16string_view name = component.text;
  if (name.empty() || !common::is_valid_utf16(name)) return refused;
  if (name.back() == u' ' || name.back() == u'.') return refused;
  if (name.find_first_of(u"|<>?*:") != std::u16string_view::npos) return refused;
  return std::nullopt;
}

void append_component(std::u16string& built, const PathComponent& component) {
  if (component.kind == ComponentKind::root) {
    built.push_back(u'\\');
    return;
  }
  // The root already ends built with a backslash, so "C:" plus the root, "a" and "b" gives
  // "C:\a\b".
  if (!built.empty() && built.back() != u'\\') built.push_back(u'\\');
  built.append(component.text);
}

std::optional<std::u16string_view> parent_path(std::u16string_view path) {
  const PathPrefix prefix = parse_path_prefix(path);
  const std::size_t head = prefix_and_root_length(path, prefix);
  const auto names = body_components(path, head, is_verbatim(prefix.kind));
  if (names.empty()) return std::nullopt;
  // With one name the parent is the prefix and root: "C:\a" gives "C:\".
  if (names.size() == 1) return path.substr(0, head);
  // The parent ends at the second-last name, dropping everything after it: "C:\a\b\c" gives
  // "C:\a\b".
  return path.substr(0, names[names.size() - 2].end);
}

std::optional<std::u16string> client_path_for_service_path(std::u16string_view service_path) {
  // This goes two levels up: "C:\app\bin\zelvor-service.exe" gives "C:\app\zelvor-client.exe".
  // "C:\s.exe" gives none, because "C:\" has no parent.
  const auto folder = parent_path(service_path);
  if (!folder) return std::nullopt;
  const auto root = parent_path(*folder);
  if (!root) return std::nullopt;
  std::u16string joined(*root);
  const PathPrefix prefix = parse_path_prefix(joined);
  // A bare "C:" from a drive-relative input gets no backslash, so the result stays drive-relative;
  // "C:\" already ends in one.
  const bool bare_drive = prefix.kind == PathPrefixKind::disk && prefix.length == joined.size();
  if (!joined.empty() && !is_separator(joined.back()) && !bare_drive) joined.push_back(u'\\');
  joined.append(kClientExecutableName);
  return joined;
}

}  // namespace managed_v3::identity
