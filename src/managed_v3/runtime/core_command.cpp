/*
 * Builds the core's command line and environment block as UTF-16 text, and checks the Windows
 * folder the system reports before it reaches the core. quote_argument leaves plain arguments bare
 * and passes the rest to common::quoted_argument. core_command_line joins the quoted executable
 * with the -d folder and the -f configuration. windows_directory_from checks the answer's length
 * and terminator, then hands the folder to is_usable_windows_directory, whose UNC branch relies on
 * unc_prefix_length.
 */
#include "managed_v3/runtime/core_command.h"

#include "common/quoted_argument.h"
#include "common/utf16.h"

namespace managed_v3::runtime {
namespace {

bool is_separator(char16_t c) {
  return c == u'\\' || c == u'/';
}

bool needs_quotes(std::u16string_view argument) {
  if (argument.empty()) return true;
  for (const char16_t c : argument) {
    // A backslash alone does not force quotes; only emptiness, whitespace or a quote does.
    if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"') return true;
  }
  return false;
}

// The length of a "\\server\share" prefix, or 0.
std::size_t unc_prefix_length(std::u16string_view path) {
  // Example: for "\\srv\share\Windows" the server spans indices 2 to 4 and the share 6 to 10, so
  // the answer is 11, the index of the separator after the share.
  if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return 0;
  std::size_t i = 2;
  const std::size_t server = i;
  while (i < path.size() && !is_separator(path[i])) ++i;
  // An empty server name, as in "\\\share", or a path that ends inside the server name has no
  // share and so no prefix.
  if (i == server || i == path.size()) return 0;
  ++i;
  const std::size_t share = i;
  while (i < path.size() && !is_separator(path[i])) ++i;
  if (i == share) return 0;
  return i;
}

}  // namespace

std::u16string quote_argument(std::u16string_view argument) {
  if (!needs_quotes(argument)) return std::u16string(argument);
  return common::quoted_argument(argument);
}

std::u16string core_command_line(std::u16string_view executable, std::u16string_view folder,
                                 std::u16string_view config_path) {
  std::u16string line = u"\"";
  line += executable;
  line += u"\" -d ";
  line += quote_argument(folder);
  line += u" -f ";
  line += quote_argument(config_path);
  return line;
}

bool is_usable_windows_directory(std::u16string_view path) {
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos ||
      !common::is_valid_utf16(path)) {
    return false;
  }
  // "C:\" passes, but "C:" and "C:dir" do not, because index 2 must be a separator.
  if (path.size() >= 3 && path[1] == u':' && is_separator(path[2])) {
    const char16_t drive = path[0];
    return (drive >= u'A' && drive <= u'Z') || (drive >= u'a' && drive <= u'z');
  }
  const std::size_t unc = unc_prefix_length(path);
  // A separator must follow the prefix, so "\\srv\share" (unc equals the size) is refused while
  // "\\srv\share\" passes.
  return unc != 0 && unc < path.size() && is_separator(path[unc]);
}

std::optional<std::u16string> windows_directory_from(std::u16string_view buffer,
                                                     std::size_t returned) {
  // The size check comes before buffer[returned] is read, so a short buffer is never indexed past
  // its end.
  if (returned < 1 || returned >= kWindowsDirectoryCapacity || returned >= buffer.size() ||
      buffer[returned] != u'\0') {
    return std::nullopt;
  }
  const std::u16string_view folder = buffer.substr(0, returned);
  if (!is_usable_windows_directory(folder)) return std::nullopt;
  return std::u16string(folder);
}

std::u16string core_environment_block(std::u16string_view windows_directory) {
  std::u16string block;
  // The block holds only these two variables, so the core inherits nothing else from the service's
  // environment.
  for (const std::u16string_view name : {u"SystemRoot", u"WINDIR"}) {
    block += name;
    block += u'=';
    block += windows_directory;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace managed_v3::runtime
