#pragma once
// Relative paths inside a retired tree and the names retirement leaves alone. An excluded name
// is a relative path compared with the ASCII capitals A-Z folded; the "\" between components is
// compared exactly.

#include <span>
#include <string_view>

#include "txn/sys/file_system.h"

namespace txn::tree {

// The relative path, "\" and the name.
sys::Path join_relative(std::u16string_view rel, std::u16string_view name);

// The relative path equals an excluded name or lies below one.
bool is_excluded(std::u16string_view rel, std::span<const sys::Path> excluded);

// An excluded name lies strictly below the relative path (for the empty path: an excluded name
// begins with "\").
bool contains_excluded(std::u16string_view rel, std::span<const sys::Path> excluded);

}  // namespace txn::tree
