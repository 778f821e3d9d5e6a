#include "txn/sys/opened_names.h"

#include <optional>

#include "txn/sys/file_system.h"

namespace txn::sys {

namespace {

// The path's last name, when the entry reached by it is named exactly that (up to case): a name
// that the Win32 parser or the system keeps as it stands. None for an empty name, one ending in
// a dot or a space (the parser drops those, and "." and ".." are no names), or one holding a
// ':' (a stream, or a drive) or a '/' (a separator outside the verbatim form).
std::optional<std::u16string_view> exact_last_name(std::u16string_view path) {
  const std::size_t separator = path.rfind(u'\\');
  const std::u16string_view name =
      separator == std::u16string_view::npos ? path : path.substr(separator + 1);
  if (name.empty() || name.back() == u'.' || name.back() == u' ') return std::nullopt;
  if (name.find_first_of(u":/") != std::u16string_view::npos) return std::nullopt;
  return name;
}

char16_t fold_ascii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool equal_folding_ascii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace

void OpenedNames::opened(std::uintptr_t handle, std::u16string_view path, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  names_.erase(handle);
  // Through a reparse point the entry reached is the target, whatever its name.
  if ((flags & kFlagOpenReparsePoint) != 0) keep(handle, path);
}

void OpenedNames::renamed(std::uintptr_t handle, std::u16string_view target) {
  std::lock_guard lock(mutex_);
  names_.clear();
  keep(handle, target);
}

void OpenedNames::closed(std::uintptr_t handle) {
  std::lock_guard lock(mutex_);
  names_.erase(handle);
}

void OpenedNames::forget_all() {
  std::lock_guard lock(mutex_);
  names_.clear();
}

bool OpenedNames::confirms(std::uintptr_t handle, std::u16string_view final_path) const {
  std::lock_guard lock(mutex_);
  const auto found = names_.find(handle);
  if (found == names_.end()) return false;
  const std::size_t separator = final_path.rfind(u'\\');
  if (separator == std::u16string_view::npos) return false;
  return equal_folding_ascii(final_path.substr(separator + 1), found->second);
}

void OpenedNames::keep(std::uintptr_t handle, std::u16string_view path) {
  if (const auto name = exact_last_name(path)) names_.emplace(handle, *name);
}

}  // namespace txn::sys
