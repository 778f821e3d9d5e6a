#pragma once
// The rule for relative paths below the install root (from the payload, the installed tree or a
// journal) that the engine checks before it joins one to a folder, so that such a path can leave
// neither its folder nor name a device:
//
// - not empty; components separated by '\' only (a '/' is refused as a character);
// - no component empty (no leading, trailing or doubled '\'), "." or "..";
// - no component ending in a space or a dot;
// - no control character (U+0000 to U+001F, U+007F to U+009F) and none of " * / : < > ? | ~;
// - no component whose part before its first dot is, in ASCII upper case, CON, PRN, AUX, NUL, or
//   COM or LPT followed by one digit 0 to 9 (COM10, CONSOLE and ".name" pass).
//
// Other characters beyond ASCII pass unchanged; the text must be well-formed UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace txn::model {

// The text unchanged (same case, same separators) when it follows the rule; none otherwise.
std::optional<std::string> parse_relative_path(std::string_view text);

}  // namespace txn::model
