#pragma once
// How the engine compares the install root with paths the system reports (the installed
// service's binary, the registered install location, pending file renames, process images):
// lexically, after taking off the prefixes the system puts in front of them, with "." and ".."
// resolved, either separator accepted, and the ASCII letters A-Z folded as Windows folds them.
// Nothing here touches the file system.

#include <span>
#include <string>
#include <string_view>

#include "txn/registry/pending_renames.h"

namespace txn::engine {

// The path split into its prefix (drive, UNC share, "\\?\" or "\\.\" form), root and names, "."
// dropped, each ".." taking away the name before it, re-joined with "\"; unpaired surrogates
// become U+FFFD and every "/" becomes "\".
std::u16string normalize_path(std::u16string_view path);

// Whether the candidate is the folder or lies below it. The candidate may carry the decorations
// of a pending rename ("*" with digits, "!", "\??\", "\\?\", "UNC\"); the folder may be in the
// verbatim or the object manager's form ("\\?\", "\??\", with "UNC\"), taken off alike. The
// folder's trailing separators are ignored and an empty folder holds nothing.
bool path_is_under(std::u16string_view candidate, std::u16string_view folder);

// Each path is under the other.
bool same_path(std::u16string_view a, std::u16string_view b);

// Whether a source or a target of any pending rename is under the folder.
bool any_rename_under(std::span<const registry::PendingRename> pairs, std::u16string_view folder);

// Two texts of the same length (in bytes) that are equal once ASCII A-Z are folded; every other
// byte compares exactly.
bool equal_ascii_folded(std::string_view a, std::string_view b);

// Whether the path has a prefix and a root (C:\x, \\server\share\x, \\?\C:\x), as opposed to a
// relative or drive-relative one.
bool is_absolute_path(std::u16string_view path);

}  // namespace txn::engine
