/*
 * Reads an object's members in one pass, noting where each named key's value starts and skipping
 * every value, so callers can later rewind the reader to any field and read the fields in any
 * order. read must run before has, complete, get or kind, because it sizes positions_ to the names
 * it is given.
 */
#include "txn/model/json_reading.h"

namespace txn::model {

namespace json = managed_v3::json;

bool JsonMembers::read(json::Reader& r, std::span<const std::string_view> names) {
  positions_.assign(names.size(), kAbsent);
  unknown_key_ = false;
  repeated_key_ = false;
  return r.read_object([&](std::string_view key, json::Reader& value) {
    std::size_t index = kAbsent;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) index = i;
    }
    if (index == kAbsent) {
      unknown_key_ = true;
    } else {
      if (positions_[index] != kAbsent) repeated_key_ = true;
      // A repeated key overwrites the noted position, so the later value is the one get and kind
      // see.
      positions_[index] = value.position();
    }
    // Skipping each value leaves the reader just after the object; get and kind return it there
    // when they finish.
    return value.skip_value();
  });
}

bool JsonMembers::complete() const {
  for (const std::size_t position : positions_) {
    if (position == kAbsent) return false;
  }
  return true;
}

json::ValueKind JsonMembers::kind(json::Reader& r, std::size_t field) const {
  if (!has(field)) return json::ValueKind::End;
  const std::size_t after = r.position();
  r.rewind(positions_[field]);
  const json::ValueKind kind = r.peek();
  // The reader goes back to where it stood, so asking for a kind does not move it.
  r.rewind(after);
  return kind;
}

bool read_name(json::Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace txn::model
