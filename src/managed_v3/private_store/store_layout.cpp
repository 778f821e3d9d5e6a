/*
 * Pure text handling for the store's names and paths: path roots, parents, joins, generation
 * folder names and temporary names. Nothing here touches the disk.
 */
#include "managed_v3/private_store/store_layout.h"

namespace managed_v3::private_store {
namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Length of the root part of a path: "X:\" (3), "X:" (2), a leading separator (1), or 0.
std::size_t root_length(std::wstring_view path) {
  if (path.size() >= 2 && path[1] == L':') {
    // "C:\x" gives 3, "C:x" gives 2; a lone "C:" also gives 2.
    return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
  }
  return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

}  // namespace

std::wstring generation_folder_name(std::uint64_t generation, std::string_view random_hex) {
  std::wstring name = L"generation-";
  // Decimal digits are plain ASCII, so widening each char one by one is exact: generation 7 gives
  // "generation-7-".
  for (char c : std::to_string(generation)) name += static_cast<wchar_t>(c);
  name += L'-';
  // Text shorter than 16 characters is taken whole.
  for (char c : random_hex.substr(0, 16)) name += static_cast<wchar_t>(c);
  return name;
}

std::optional<std::wstring> parent_path(std::wstring_view path) {
  const std::size_t root = root_length(path);
  std::size_t end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;
  // "C:\" and "\\\" both end here, as does an empty path.
  if (end == root) return std::nullopt;  // a root alone, or nothing at all
  std::size_t name_start = end;
  while (name_start > root && !is_separator(path[name_start - 1])) --name_start;
  std::size_t folder_end = name_start;
  while (folder_end > root && is_separator(path[folder_end - 1])) --folder_end;
  // Only reachable with no root: "a.exe" has no folder part.
  if (folder_end == 0) return std::nullopt;  // a relative name without a folder
  // "C:\a\b.exe" gives "C:\a"; "C:\a" gives "C:\", keeping the root's own separator.
  return std::wstring(path.substr(0, folder_end == root ? root : folder_end));
}

std::wstring join_path(std::wstring_view folder, std::wstring_view name) {
  std::wstring joined(folder);
  // An empty folder yields the bare name; a folder already ending in '\' or '/' gets no second
  // separator.
  if (!joined.empty() && !is_separator(joined.back())) joined += L'\\';
  joined += name;
  return joined;
}

std::wstring pending_path(std::wstring_view destination) {
  std::size_t name_start = destination.size();
  // The name starts after the last '\', '/' or ':', so a dot in a folder name is never taken as
  // the extension.
  while (name_start > 0 && !is_separator(destination[name_start - 1]) &&
         destination[name_start - 1] != L':') {
    --name_start;
  }
  const std::size_t dot = destination.rfind(L'.');
  std::wstring result;
  // The dot must lie strictly inside the name: "C:\x\managed.yaml" gives "C:\x\managed.pending",
  // while ".hidden" gives ".hidden.pending".
  if (dot != std::wstring_view::npos && dot > name_start) {
    result.assign(destination.substr(0, dot));
  } else {
    result.assign(destination);
  }
  result += L".pending";
  return result;
}

}  // namespace managed_v3::private_store
