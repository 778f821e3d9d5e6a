#pragma once
// Reading the journal's values with the strict reader. Objects are read member by member: every
// key must be one the caller names, and the positions of the values are noted first so that
// fields can then be read in any order the caller needs. A key given twice is noted: the journal
// refuses that at its top level, and inside nested objects lets the later value count. Texts
// with a rule of their own (relative paths, ids, marks) and names of enumerations are read as
// texts only; the enumerations' one-key object form is not accepted.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "managed_v3/json/reader.h"

namespace txn::model {

class JsonMembers {
 public:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  // Reads the object at the reader's position; false when the value there is not an object.
  [[nodiscard]] bool read(managed_v3::json::Reader& r, std::span<const std::string_view> names);

  bool has(std::size_t field) const { return positions_[field] != kAbsent; }
  // A key outside the names was present.
  bool unknown_key() const { return unknown_key_; }
  // A key was given more than once.
  bool repeated_key() const { return repeated_key_; }
  // Every named key was present.
  bool complete() const;

  // Reads field `field` (present) with `read`, then puts the reader back after the object.
  template <class Read>
  [[nodiscard]] bool get(managed_v3::json::Reader& r, std::size_t field, Read&& read) const {
    if (!has(field)) return false;
    const std::size_t after = r.position();
    r.rewind(positions_[field]);
    const bool ok = read(r);
    r.rewind(after);
    return ok;
  }

  // The kind of field `field`'s value (End when absent).
  managed_v3::json::ValueKind kind(managed_v3::json::Reader& r, std::size_t field) const;

 private:
  std::vector<std::size_t> positions_;
  bool unknown_key_ = false;
  bool repeated_key_ = false;
};

// A text that is one of `names` exactly (case included): its position.
[[nodiscard]] bool read_name(managed_v3::json::Reader& r, std::span<const std::string_view> names,
                             std::size_t& index);

// A text that `parse` (text -> optional value) accepts: its value, none otherwise.
template <class Parse>
auto read_parsed_text(managed_v3::json::Reader& r, Parse&& parse)
    -> decltype(parse(std::string_view())) {
  std::string_view text;
  if (!r.read_string_view(text)) return std::nullopt;
  return parse(text);
}

// An array whose every element `read_element` (reader -> optional value) reads, appended to out.
template <class T, class ReadElement>
[[nodiscard]] bool read_list(managed_v3::json::Reader& r, std::vector<T>& out,
                             ReadElement&& read_element) {
  return r.read_array([&](managed_v3::json::Reader& element) {
    auto value = read_element(element);
    if (!value) return false;
    out.push_back(std::move(*value));
    return true;
  });
}

}  // namespace txn::model
