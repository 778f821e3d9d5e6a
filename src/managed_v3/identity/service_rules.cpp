/*
 * Applies the service identity rules that need no system call to values read elsewhere.
 * check_service_config requires the own-process type, an account equal to LocalSystem in any ASCII
 * case, and a binary path that stored_binary_path accepts, and turns each refusal into the same
 * identity error. has_service_binary_name compares only the text after the last backslash or
 * slash.
 */
#include "managed_v3/identity/service_rules.h"

#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/trusted_path_rules.h"

namespace managed_v3::identity {
namespace {

char16_t ascii_lower(char16_t c) {
  // Folds only A to Z; every other unit, non-ASCII letters included, is returned unchanged.
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

bool has_service_binary_name(std::u16string_view path) {
  const std::size_t separator = path.find_last_of(u"\\/");
  const std::u16string_view name =
      separator == std::u16string_view::npos ? path : path.substr(separator + 1);
  return name == kServiceBinaryName;
}

bool is_local_system_account(std::u16string_view account) {
  constexpr std::u16string_view kLocalSystem = u"localsystem";
  // Equal lengths let the loop index both strings by the same i.
  if (account.size() != kLocalSystem.size()) return false;
  for (std::size_t i = 0; i < account.size(); ++i) {
    if (ascii_lower(account[i]) != kLocalSystem[i]) return false;
  }
  return true;
}

bool is_white_space(char16_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<std::u16string> stored_binary_path(std::u16string_view stored) {
  std::u16string_view path = stored;
  if (!stored.empty() && stored.front() == u'"') {
    // A lone quote is refused because it is both the front and the back; two quotes alone yield an
    // empty path, which is refused below as not absolute.
    if (stored.size() < 2 || stored.back() != u'"') return std::nullopt;
    path = stored.substr(1, stored.size() - 2);
    // For example, "C:\s.exe" "-x" starts and ends with a quote but holds inner ones, so it is
    // refused.
    if (path.find(u'"') != std::u16string_view::npos) return std::nullopt;
  } else {
    for (const char16_t c : stored) {
      if (c == u'"' || is_white_space(c)) return std::nullopt;
    }
  }
  if (!is_absolute_path(path)) return std::nullopt;
  return std::u16string(path);
}

common::IoResult<std::u16string> check_service_config(std::uint32_t service_type,
                                                      std::u16string_view account,
                                                      std::u16string_view binary_path) {
  if (service_type != kServiceWin32OwnProcess || !is_local_system_account(account)) {
    return common::fail(identity_rejected());
  }
  auto path = stored_binary_path(binary_path);
  if (!path) return common::fail(identity_rejected());
  return std::move(*path);
}

}  // namespace managed_v3::identity
