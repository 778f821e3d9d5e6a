#pragma once
// The one form in which the installer works with an install root, so that a root typed with a
// trailing separator, or in the verbatim "\\?\" form, is the same root as the plain one for every
// comparison, record and path built from it.
//
// The root is already absolute (make_absolute). Separators after its last name are dropped (a
// volume's root keeps its own separator; the location checks refuse it anyway). A verbatim
// drive or UNC path becomes its plain form when that form names the same object, which the Win32
// parser proves by giving it back unchanged from GetFullPathNameW; a name the parser would reshape
// (a trailing dot or space, a reserved device name, "." or ".." taken literally) keeps the
// verbatim form, which alone reaches that object.

#include "txn/sys/file_system.h"

namespace txn::engine {

// The canonical form of an absolute root. Never fails: a plain form that GetFullPathNameW refuses
// is not the same object, and the root stays verbatim.
sys::Path canonical_root(sys::FileSystem& fs, const sys::Path& absolute_root);

}  // namespace txn::engine
