#pragma once
// A service's image path as the service control manager keeps it (BINARY_PATH_NAME): a path in
// one pair of double quotes, or a bare one. The form counts on its own: the service control
// manager reads a bare path that holds a space as a program and its arguments, trying each
// shorter path first ("C:\Program.exe" before "C:\Program Files\..."), so the same path bare and
// quoted can start different programs. So does a plain path and a verbatim one ("\\?\" or "\??\")
// of the same names: Windows passes a plain path through the Win32 parser, which drops the
// trailing dots and spaces of a name, and a verbatim one as it is ("C:\Apps\Zelvor." is the folder
// "C:\Apps\Zelvor", "\\?\C:\Apps\Zelvor." is not), and a root of such a name is configured in the
// verbatim form. Within one form, the path is compared as Windows compares paths (same_path),
// letter case aside.

#include <optional>
#include <string_view>

namespace txn::engine {

struct ImagePath {
  bool quoted = false;
  bool verbatim = false;     // the path begins with "\\?\" or "\??\"
  std::u16string_view path;  // inside the quotes
};

// The path inside its one pair of quotes, or the bare path; none when any other double quote is
// in it (a quoted path followed by arguments, a lone quote).
std::optional<ImagePath> split_image_path(std::u16string_view text);

// Whether the two texts name the same file in the same form: both quoted or both bare, both
// verbatim or both plain, and the same path by same_path. A text that split_image_path refuses
// names nothing.
bool same_image_path(std::u16string_view a, std::u16string_view b);

}  // namespace txn::engine
