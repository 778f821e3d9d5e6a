#pragma once
// Windows path texts taken apart into components without touching the system: a prefix (drive
// "C:", UNC "\\server\share", verbatim "\\?\...", device "\\.\..."), a root separator and the
// names. '\' and '/' both separate, except after a verbatim prefix where only '\' does; repeated
// separators collapse; a "." that is not the first component is dropped. The engine compares
// folders (the root, the stage, the executable's folder) with these rules and takes parents and
// last names from them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "txn/sys/file_system.h"

namespace txn::fs {

enum class PrefixKind : std::uint8_t {
  none,
  disk,           // C:
  unc,            // \\server\share
  device,         // \\.\name
  verbatim,       // \\?\name
  verbatim_disk,  // \\?\C:
  verbatim_unc,   // \\?\UNC\server\share
};

enum class ComponentKind : std::uint8_t { prefix, root, current, parent, name };

struct PathComponent {
  ComponentKind kind = ComponentKind::name;
  // The component's text as it stands in the path (the root: its one separator).
  std::u16string_view text;
  // Offset just past the component in the path.
  std::size_t end = 0;
};

struct SplitPath {
  PrefixKind prefix = PrefixKind::none;
  std::vector<PathComponent> components;
};

SplitPath split_path(std::u16string_view path);

// Component equality: same prefix kind, drive letters equal without regard to case, every other
// part (the rest of a prefix, the names) unit for unit.
bool components_equal(std::u16string_view a, std::u16string_view b);

// Equality of two paths that may be absent: an absent path equals only another absent one.
bool optional_components_equal(const std::optional<sys::Path>& a,
                               const std::optional<sys::Path>& b);

// The path without its last component: none for a path that is only a prefix and root (or
// empty); the empty text for a single relative name.
std::optional<sys::Path> parent_path(std::u16string_view path);

// The last component when it is a name (not "..", a prefix or the root).
std::optional<sys::Path> file_name(std::u16string_view path);

// The path with `name` appended after one separator.
sys::Path join_path(std::u16string_view base, std::u16string_view name);

// Begins with the verbatim prefix "\\?\".
bool is_verbatim(std::u16string_view path);

// The verbatim form of an absolute path, which the Win32 path parser hands to the system as it
// stands: "\\?\" before a drive path, "\\?\UNC\" in place of the leading "\\" of a UNC path. A
// path already verbatim, a device path and a relative one are returned unchanged. Without the
// parser a trailing "." or " " of a name, or a device name such as "nul" or "con.txt", stays part
// of the name; the caller's text must therefore be canonical already (no "/", "." or "..", no
// doubled or trailing separator), as a folder whose final path was compared with it is.
sys::Path verbatim_path(std::u16string_view path);

}  // namespace txn::fs
