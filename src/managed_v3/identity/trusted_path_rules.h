#pragma once
// The path rules of a trusted open, without any system call: which paths are absolute, how a
// path splits into the components that are opened one by one, and which names are refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "managed_v3/identity/trust_failure.h"

namespace managed_v3::identity {

enum class PathPrefixKind {
  none,
  disk,           // C:
  verbatim,       // \\?\name
  verbatim_unc,   // \\?\UNC\server\share
  verbatim_disk,  // \\?\C:
  device,         // \\.\name
  unc,            // \\server\share
};

struct PathPrefix {
  PathPrefixKind kind = PathPrefixKind::none;
  std::size_t length = 0;  // UTF-16 units of the prefix text
};

// The platform's prefix rules: "\\" prefixes may be spelled with "/", except "\\?\".
PathPrefix parse_path_prefix(std::u16string_view path);

// A drive letter with a root, or a UNC, device or long-path prefix (those carry their root).
// "C:x" and "\x" are not absolute.
bool is_absolute_path(std::u16string_view path);

// Absolute with a plain drive-letter prefix ("C:\..." or "C:/..."): the only form a trusted
// open accepts, and the only image path worth opening with the service's rights.
bool is_drive_letter_path(std::u16string_view path);

enum class ComponentKind { root, name, parent };

struct PathComponent {
  ComponentKind kind = ComponentKind::name;
  std::u16string_view text;  // the name; "\" for the root, ".." for a parent component
  TrustPosition position = TrustPosition::path;
};

struct SplitPath {
  std::u16string_view prefix;  // the drive letter and colon as written
  std::vector<PathComponent> components;
};

// Refuses a path that is not absolute (kind 0) or whose prefix is not a plain drive letter
// (kind 1), both at position 0; otherwise the root and the names in order. Empty names and "."
// are dropped, ".." stays a component of its own; "\" and "/" both separate.
common::Result<SplitPath, TrustFailure> split_trusted_path(std::u16string_view path);

// ".." and names that are not valid UTF-16, end with a space or a dot, or hold | < > ? * :
// give kind 2 at the component's position. Every other character is accepted here.
std::optional<TrustFailure> check_component_name(const PathComponent& component);

// Appends a component to the path being built: the root after the drive prefix gives the root
// folder, names are joined with a backslash.
void append_component(std::u16string& built, const PathComponent& component);

// The path without its last component; none when the path ends at its prefix or root.
std::optional<std::u16string_view> parent_path(std::u16string_view path);

// The install's desktop client for the service executable at service_path: the executable's
// folder's parent (the install root) joined with "zelvor-client.exe"; none without that folder.
std::optional<std::u16string> client_path_for_service_path(std::u16string_view service_path);

inline constexpr std::u16string_view kClientExecutableName = u"zelvor-client.exe";

}  // namespace managed_v3::identity
