#pragma once
// Record decoding by targets: a decoder names, in field order, where each field's value goes, and
// the value's type picks the read.
//
//   constexpr json::Field kFields[] = {{"name"}, {"port"}, {"kind"}, {"peer", Presence::Optional}};
//   return json::read_fields(r, kFields, out.name, out.port, json::as_enum(kKindNames, out.kind),
//                            json::read_with(read_peer, out.peer));
//
// A plain target is a std::string, bool, std::uint16_t, std::uint32_t or std::uint64_t. Any
// target may be wrapped in std::optional (made present only when its field is read) and in
// std::vector (an array, each element read in turn and kept only when read whole). Enumerations
// go through `as_enum`, nested records through `read_with`. Every failure stays the reader's bare
// `false`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "managed_v3/json/reader.h"

namespace managed_v3::json {

namespace detail {

template <class T>
struct Innermost {
  using type = T;
};
template <class T>
struct Innermost<std::optional<T>> : Innermost<T> {};
template <class T>
struct Innermost<std::vector<T>> : Innermost<T> {};
// The type a target holds once its optional and vector layers are taken off.
template <class T>
using innermost_t = typename Innermost<T>::type;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// The values the reader reads directly.
struct ReadPlain {
  bool operator()(Reader& r, std::string& out) const { return r.read_string(out); }
  bool operator()(Reader& r, bool& out) const { return r.read_bool(out); }
  bool operator()(Reader& r, std::uint16_t& out) const { return r.read_u16(out); }
  bool operator()(Reader& r, std::uint32_t& out) const { return r.read_u32(out); }
  bool operator()(Reader& r, std::uint64_t& out) const { return r.read_u64(out); }
};

// A target with its own read for the innermost value.
template <class T, class ReadInner>
struct Target {
  T& value;
  ReadInner read_inner;
};

template <class T>
inline constexpr bool is_target_v = false;
template <class T, class ReadInner>
inline constexpr bool is_target_v<Target<T, ReadInner>> = true;

template <class T, class ReadInner>
bool read_value(Reader& r, T& out, const ReadInner& read_inner) {
  if constexpr (is_optional_v<T>) {
    return read_value(r, out.emplace(), read_inner);
  } else if constexpr (is_vector_v<T>) {
    return r.read_array([&](Reader& element_reader) {
      typename T::value_type element{};
      if (!read_value(element_reader, element, read_inner)) return false;
      out.push_back(std::move(element));
      return true;
    });
  } else {
    return read_inner(r, out);
  }
}

template <class T>
bool read_target(Reader& r, T& target) {
  if constexpr (is_target_v<std::remove_const_t<T>>) {
    return read_value(r, target.value, target.read_inner);
  } else {
    return read_value(r, target, ReadPlain{});
  }
}

}  // namespace detail

// An enumeration target, read by its wire names (indexed by the value).
template <class T>
auto as_enum(std::span<const std::string_view> names, T& value) {
  auto read_inner = [names](Reader& r, detail::innermost_t<T>& out) {
    return r.read_enum(names, out);
  };
  return detail::Target<T, decltype(read_inner)>{value, read_inner};
}

// A nested record target, read by `read` (an overloaded name resolves to the target's type).
template <class T>
auto read_with(bool (*read)(Reader&, detail::innermost_t<T>&), T& value) {
  return detail::Target<T, decltype(read)>{value, read};
}

// Reads the value of field number `field` into the matching target; false for a number past the
// last target.
template <class... Targets>
[[nodiscard]] bool read_field(Reader& r, std::size_t field, Targets&&... targets) {
  std::size_t index = 0;
  bool read = false;
  // Stops at the field's own target.
  const bool found = ((index++ == field && (read = detail::read_target(r, targets), true)) || ...);
  return found && read;
}

// Reads a record (read_record) with one target per field, in declared order.
template <std::size_t N, class... Targets>
[[nodiscard]] bool read_fields(Reader& r, const Field (&fields)[N], Targets&&... targets) {
  static_assert(N == sizeof...(Targets), "one target per field");
  return r.read_record(
      fields, [&](std::size_t field, Reader& f) { return read_field(f, field, targets...); });
}

// Makes alternative number `index` the variant's (default-constructed) value; false when the
// variant has no such alternative.
template <class Variant>
[[nodiscard]] bool emplace_alternative(Variant& out, std::size_t index) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((index == I && (out.template emplace<I>(), true)) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// An internally tagged union (read_tagged) into a variant whose alternatives stand in kind order;
// `read_kind_field(reader, field, alternative)` reads one field of the chosen kind.
template <class Variant, class ReadKindField>
[[nodiscard]] bool read_variant(Reader& r, const Tag& tag, std::span<const Fields> kinds,
                                Variant& out, const ReadKindField& read_kind_field) {
  return r.read_tagged(
      tag, kinds, [&](std::size_t kind) { return emplace_alternative(out, kind); },
      [&](std::size_t field, Reader& f) {
        return std::visit([&](auto& alternative) { return read_kind_field(f, field, alternative); },
                          out);
      });
}

}  // namespace managed_v3::json
