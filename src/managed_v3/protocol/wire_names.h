#pragma once
// The lookup behind each enumeration's wire_name.

#include <array>
#include <cstddef>
#include <string_view>

namespace managed_v3::detail {

// The name at the value's index in its table. Only a value forged by a cast can be out of range;
// it still gets a real name, the table's first.
template <std::size_t N, class E>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : names[0];
}

}  // namespace managed_v3::detail
