#include "managed_v3/json/reader.h"

#include <optional>

namespace managed_v3::json {

namespace {
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
// Records track seen fields in one 64-bit mask.
constexpr std::size_t kMaxFields = 64;
}  // namespace

ValueKind Reader::peek() const {
  if (position_ >= tokens_.size()) return ValueKind::End;
  switch (tokens_[position_].kind) {
    case TokenKind::Null:
      return ValueKind::Null;
    case TokenKind::False:
    case TokenKind::True:
      return ValueKind::Boolean;
    case TokenKind::Unsigned:
      return ValueKind::Unsigned;
    case TokenKind::OtherNumber:
      return ValueKind::OtherNumber;
    case TokenKind::String:
      return ValueKind::String;
    case TokenKind::BeginObject:
      return ValueKind::Object;
    case TokenKind::BeginArray:
      return ValueKind::Array;
    case TokenKind::Key:
    case TokenKind::EndObject:
    case TokenKind::EndArray:
      return ValueKind::End;
  }
  return ValueKind::End;
}

bool Reader::read_null() {
  if (peek() != ValueKind::Null) return false;
  ++position_;
  return true;
}

bool Reader::read_bool(bool& out) {
  if (peek() != ValueKind::Boolean) return false;
  out = tokens_[position_].kind == TokenKind::True;
  ++position_;
  return true;
}

bool Reader::read_unsigned_up_to(std::uint64_t max, std::uint64_t& out) {
  if (peek() != ValueKind::Unsigned) return false;
  const std::uint64_t value = tokens_[position_].payload;
  if (value > max) return false;
  out = value;
  ++position_;
  return true;
}

bool Reader::read_string_view(std::string_view& out) {
  if (peek() != ValueKind::String) return false;
  out = text_at(position_);
  ++position_;
  return true;
}

bool Reader::read_string(std::string& out) {
  std::string_view view;
  if (!read_string_view(view)) return false;
  out.assign(view);
  return true;
}

bool Reader::read_enum(std::span<const std::string_view> names, std::size_t& index) {
  const auto find = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return kNotFound;
  };
  const ValueKind kind = peek();
  if (kind == ValueKind::String) {
    const std::size_t found = find(text_at(position_));
    if (found == kNotFound) return false;
    index = found;
    ++position_;
    return true;
  }
  if (kind != ValueKind::Object) return false;
  // {"name": null}, or {"name": {}} where the options allow it; exactly one member.
  const std::size_t end = tokens_[position_].size;
  const std::size_t key = position_ + 1;
  if (key >= end) return false;
  const std::size_t found = find(text_at(key));
  if (found == kNotFound) return false;
  const std::size_t value = key + 1;
  const Token& unit = tokens_[value];
  const bool null_unit = unit.kind == TokenKind::Null;
  const bool empty_object_unit = options_.enum_forms == EnumForms::StringOrUnitObject &&
                                 unit.kind == TokenKind::BeginObject && unit.size == value + 1;
  if (!null_unit && !empty_object_unit) return false;
  if (value_end(value) != end) return false;
  index = found;
  position_ = end + 1;
  return true;
}

std::size_t Reader::value_end(std::size_t index) const {
  const Token& token = tokens_[index];
  if (token.kind == TokenKind::BeginObject || token.kind == TokenKind::BeginArray) {
    return static_cast<std::size_t>(token.size) + 1;
  }
  return index + 1;
}

bool Reader::skip_value() {
  if (peek() == ValueKind::End) return false;
  position_ = value_end(position_);
  return true;
}

bool Reader::read_array(ElementFn element) {
  if (peek() != ValueKind::Array) return false;
  ++position_;
  while (tokens_[position_].kind != TokenKind::EndArray) {
    const std::size_t expected_end = value_end(position_);
    if (!element(*this) || position_ != expected_end) return false;
  }
  ++position_;
  return true;
}

bool Reader::read_object(MemberFn member) {
  if (peek() != ValueKind::Object) return false;
  ++position_;
  while (tokens_[position_].kind != TokenKind::EndObject) {
    const std::string_view key = text_at(position_);
    ++position_;
    const std::size_t expected_end = value_end(position_);
    if (!member(key, *this) || position_ != expected_end) return false;
  }
  ++position_;
  return true;
}

bool Reader::may_be_left_out(Presence presence) const {
  return (presence == Presence::OptionalTrailing || presence == Presence::Defaulted) &&
         options_.array_form == ArrayForm::TrailingMayBeLeftOut;
}

bool Reader::read_field(const Field& spec, std::size_t index, FieldFn field) {
  if (tokens_[position_].kind == TokenKind::Null) {
    switch (spec.presence) {
      case Presence::Required:
        return false;
      case Presence::Optional:
      case Presence::OptionalTrailing:
        ++position_;
        return true;
      case Presence::Defaulted:
        break;
    }
  }
  const std::size_t expected_end = value_end(position_);
  return field(index, *this) && position_ == expected_end;
}

bool Reader::read_members(Fields fields, const std::string_view* skipped_key, FieldFn field) {
  if (fields.size() > kMaxFields) return false;
  std::uint64_t seen = 0;
  while (tokens_[position_].kind != TokenKind::EndObject) {
    const std::string_view key = text_at(position_);
    ++position_;
    if (skipped_key != nullptr && key == *skipped_key) {
      position_ = value_end(position_);
      continue;
    }
    std::size_t index = kNotFound;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) {
        index = i;
        break;
      }
    }
    if (index == kNotFound) {
      if (options_.unknown_keys == UnknownKeys::Reject) return false;
      position_ = value_end(position_);
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    if (!read_field(fields[index], index, field)) return false;
  }
  ++position_;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) {
      return false;
    }
  }
  return true;
}

bool Reader::read_elements(Fields fields, FieldFn field) {
  std::size_t index = 0;
  while (tokens_[position_].kind != TokenKind::EndArray) {
    if (index >= fields.size()) return false;
    if (!read_field(fields[index], index, field)) return false;
    ++index;
  }
  ++position_;
  for (; index < fields.size(); ++index) {
    if (!may_be_left_out(fields[index].presence)) return false;
  }
  return true;
}

bool Reader::read_record(Fields fields, FieldFn field) {
  const ValueKind kind = peek();
  if (kind == ValueKind::Object) {
    ++position_;
    return read_members(fields, nullptr, field);
  }
  if (kind == ValueKind::Array) {
    ++position_;
    return read_elements(fields, field);
  }
  return false;
}

bool Reader::read_tag(const Tag& tag, std::size_t& kind) {
  const Token& token = tokens_[position_];
  if (token.kind == TokenKind::String) {
    const std::string_view name = text_at(position_);
    for (std::size_t i = 0; i < tag.names.size(); ++i) {
      if (tag.names[i] == name) {
        kind = i;
        ++position_;
        return true;
      }
    }
    return false;
  }
  if (tag.by_position && token.kind == TokenKind::Unsigned && token.payload < tag.names.size()) {
    kind = static_cast<std::size_t>(token.payload);
    ++position_;
    return true;
  }
  return false;
}

bool Reader::read_tagged(const Tag& tag, std::span<const Fields> kinds, KindFn on_kind,
                         FieldFn field) {
  const ValueKind value_kind = peek();
  std::size_t kind = 0;
  if (value_kind == ValueKind::Object) {
    const std::size_t begin = position_;
    const std::size_t end = tokens_[begin].size;
    // Find the one tag member first: the fields can only be read once the kind is known.
    std::optional<std::size_t> tag_value;
    for (std::size_t key = begin + 1; key < end; key = value_end(key + 1)) {
      if (text_at(key) != tag.key) continue;
      if (tag_value) return false;
      tag_value = key + 1;
    }
    if (!tag_value) return false;
    position_ = *tag_value;
    if (!read_tag(tag, kind) || kind >= kinds.size() || !on_kind(kind)) return false;
    position_ = begin + 1;
    return read_members(kinds[kind], &tag.key, field);
  }
  if (value_kind == ValueKind::Array) {
    ++position_;
    if (tokens_[position_].kind == TokenKind::EndArray) return false;
    if (!read_tag(tag, kind) || kind >= kinds.size() || !on_kind(kind)) return false;
    return read_elements(kinds[kind], field);
  }
  return false;
}

bool decode(std::string_view text, const Options& options, FunctionRef<bool(Reader&)> read_root) {
  const std::optional<Document> document = Document::parse(text);
  if (!document) return false;
  Reader reader(*document, options);
  return read_root(reader) && reader.at_end();
}

}  // namespace managed_v3::json
