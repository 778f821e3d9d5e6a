/*
 * Reads decoded values off a Document's token tape through one cursor, position_: each read checks
 * the token kind with peek, takes the value and moves the cursor past it, or returns a bare false.
 * Containers hand each element or member to the caller's callback, then check that the callback
 * consumed exactly one whole value. Records come either as objects, matched by key with each field
 * allowed at most once, or as arrays, matched by position. Tagged unions first find the tag, pick
 * the kind, then read that kind's fields. decode ties these together: it parses the text, runs the
 * root read and then checks where the reader ended.
 */
#include "managed_v3/json/reader.h"

#include <optional>

namespace managed_v3::json {

namespace {
// The largest size_t, which no names span or field list can reach as an index, so searches use it
// to mean no match.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
// Records track seen fields in one 64-bit mask.
constexpr std::size_t kMaxFields = 64;
}  // namespace

ValueKind Reader::peek() const {
  // Past the tape reads as End, so no read goes beyond the last token.
  if (position_ >= document_->end()) return ValueKind::End;
  switch (kind_at(position_)) {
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
    // Keys and closing tokens are not values, so a read that lands on one, such as reading another
    // element of an exhausted array, fails.
    case TokenKind::Key:
    case TokenKind::EndObject:
    case TokenKind::EndArray:
      return ValueKind::End;
  }
  return ValueKind::End;
}

bool Reader::read_null() {
  if (peek() != ValueKind::Null) return false;
  position_ = next(position_);
  return true;
}

bool Reader::read_bool(bool& out) {
  if (peek() != ValueKind::Boolean) return false;
  out = kind_at(position_) == TokenKind::True;
  position_ = next(position_);
  return true;
}

bool Reader::read_unsigned_up_to(std::uint64_t max, std::uint64_t& out) {
  if (peek() != ValueKind::Unsigned) return false;
  const Token token = document_->token(position_);
  // A value above max fails without moving the cursor, e.g. 70000 against a max of 65535.
  if (token.number > max) return false;
  out = token.number;
  position_ = token.next;
  return true;
}

bool Reader::read_string_view(std::string_view& out) {
  if (peek() != ValueKind::String) return false;
  const Token token = document_->token(position_);
  out = token.text;
  position_ = token.next;
  return true;
}

bool Reader::read_string(std::string& out) {
  std::string_view view;
  if (!read_string_view(view)) return false;
  // Copies the text out of the tape, since the view lives only as long as the document.
  out.assign(view);
  return true;
}

bool Reader::read_enum(std::span<const std::string_view> names, std::size_t& index) {
  // A linear scan in which the first equal name wins.
  const auto find = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return kNotFound;
  };
  const ValueKind kind = peek();
  if (kind == ValueKind::String) {
    const Token token = document_->token(position_);
    const std::size_t found = find(token.text);
    if (found == kNotFound) return false;
    index = found;
    position_ = token.next;
    return true;
  }
  if (kind != ValueKind::Object) return false;
  // {"name": null}, or {"name": {}} where the options allow it; exactly one member.
  const Token key = document_->token(next(position_));
  if (key.kind != TokenKind::Key) return false;
  const std::size_t found = find(key.text);
  if (found == kNotFound) return false;
  const Token unit = document_->token(key.next);
  const bool null_unit = unit.kind == TokenKind::Null;
  const bool empty_object_unit = options_.enum_forms == EnumForms::StringOrUnitObject &&
                                 unit.kind == TokenKind::BeginObject &&
                                 kind_at(unit.next) == TokenKind::EndObject;
  if (!null_unit && !empty_object_unit) return false;
  // The unit must be the only member: for {"a":null,"b":null} the token after the unit is a Key,
  // not EndObject.
  const std::size_t end = value_end(key.next);
  if (kind_at(end) != TokenKind::EndObject) return false;
  index = found;
  // next(end) steps past the enum object's closing bracket.
  position_ = next(end);
  return true;
}

bool Reader::skip_value() {
  // A cursor on a key or a closing token has no value to skip.
  if (peek() == ValueKind::End) return false;
  position_ = value_end(position_);
  return true;
}

bool Reader::read_array(ElementFn element) {
  if (peek() != ValueKind::Array) return false;
  position_ = next(position_);
  while (kind_at(position_) != TokenKind::EndArray) {
    // Taken before the callback, so a callback that reads too little, reads too much, or reads
    // nothing and returns true fails instead of desyncing the walk or looping forever.
    const std::size_t expected_end = value_end(position_);
    if (!element(*this) || position_ != expected_end) return false;
  }
  position_ = next(position_);
  return true;
}

bool Reader::read_object(MemberFn member) {
  if (peek() != ValueKind::Object) return false;
  position_ = next(position_);
  while (kind_at(position_) != TokenKind::EndObject) {
    const Token key = document_->token(position_);
    // Members come in document order, repeated keys included, so duplicates are left to the
    // callback.
    position_ = key.next;
    const std::size_t expected_end = value_end(position_);
    if (!member(key.text, *this) || position_ != expected_end) return false;
  }
  position_ = next(position_);
  return true;
}

bool Reader::may_be_left_out(Presence presence) const {
  return (presence == Presence::OptionalTrailing || presence == Presence::Defaulted) &&
         options_.array_form == ArrayForm::TrailingMayBeLeftOut;
}

bool Reader::read_field(const Field& spec, std::size_t index, FieldFn field) {
  // A null is refused for Required, consumed without calling the callback for Optional and
  // OptionalTrailing, and passed to the callback like any value for Defaulted.
  if (kind_at(position_) == TokenKind::Null) {
    switch (spec.presence) {
      case Presence::Required:
        return false;
      case Presence::Optional:
      case Presence::OptionalTrailing:
        position_ = next(position_);
        return true;
      case Presence::Defaulted:
        break;
    }
  }
  const std::size_t expected_end = value_end(position_);
  return field(index, *this) && position_ == expected_end;
}

bool Reader::read_members(Fields fields, const std::string_view* skipped_key, FieldFn field) {
  // Each field needs its own bit in the 64-bit seen mask.
  if (fields.size() > kMaxFields) return false;
  std::uint64_t seen = 0;
  while (kind_at(position_) != TokenKind::EndObject) {
    const Token key_token = document_->token(position_);
    const std::string_view key = key_token.text;
    position_ = key_token.next;
    // In a tagged object this is the tag member, whose value was already read.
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
      // Unknown keys are refused or skipped whole, as the options say.
      if (options_.unknown_keys == UnknownKeys::Reject) return false;
      position_ = value_end(position_);
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // A field named twice in one object is refused.
    if ((seen & bit) != 0) return false;
    seen |= bit;
    if (!read_field(fields[index], index, field)) return false;
  }
  position_ = next(position_);
  // Checked after the closing bracket: with a required "a" and an optional "b" and only "b"
  // present, seen is 0b10, bit 0 is clear, so the read fails.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) {
      return false;
    }
  }
  return true;
}

bool Reader::read_elements(Fields fields, FieldFn field) {
  std::size_t index = 0;
  while (kind_at(position_) != TokenKind::EndArray) {
    // More elements than fields is refused.
    if (index >= fields.size()) return false;
    if (!read_field(fields[index], index, field)) return false;
    ++index;
  }
  position_ = next(position_);
  // Every missing trailing field must be omittable: with 3 fields and 2 elements, the third must
  // be OptionalTrailing or Defaulted and the options must allow trailing fields to be left out.
  for (; index < fields.size(); ++index) {
    if (!may_be_left_out(fields[index].presence)) return false;
  }
  return true;
}

bool Reader::read_record(Fields fields, FieldFn field) {
  const ValueKind kind = peek();
  if (kind == ValueKind::Object) {
    position_ = next(position_);
    return read_members(fields, nullptr, field);
  }
  if (kind == ValueKind::Array) {
    position_ = next(position_);
    return read_elements(fields, field);
  }
  return false;
}

bool Reader::read_tag(const Tag& tag, std::size_t& kind) {
  const Token token = document_->token(position_);
  if (token.kind == TokenKind::String) {
    for (std::size_t i = 0; i < tag.names.size(); ++i) {
      if (tag.names[i] == token.text) {
        kind = i;
        position_ = token.next;
        return true;
      }
    }
    return false;
  }
  // A numeric tag is accepted only when by_position is set and it indexes a name: with 3 names, 2
  // is taken and 3 is refused.
  if (tag.by_position && token.kind == TokenKind::Unsigned && token.number < tag.names.size()) {
    kind = static_cast<std::size_t>(token.number);
    position_ = token.next;
    return true;
  }
  return false;
}

bool Reader::read_tagged(const Tag& tag, std::span<const Fields> kinds, KindFn on_kind,
                         FieldFn field) {
  const ValueKind value_kind = peek();
  std::size_t kind = 0;
  if (value_kind == ValueKind::Object) {
    const std::size_t first_member = next(position_);
    // Find the one tag member first: the fields can only be read once the kind is known.
    std::optional<std::size_t> tag_value;
    // Walks every member, hopping values with value_end, so a second tag key is caught before any
    // field is read.
    for (std::size_t key = first_member; kind_at(key) != TokenKind::EndObject;) {
      const Token key_token = document_->token(key);
      if (key_token.text == tag.key) {
        if (tag_value) return false;
        tag_value = key_token.next;
      }
      key = value_end(key_token.next);
    }
    if (!tag_value) return false;
    position_ = *tag_value;
    if (!read_tag(tag, kind) || kind >= kinds.size() || !on_kind(kind)) return false;
    // Rewinds to the first member so read_members sees all keys, passing over the tag by name.
    position_ = first_member;
    return read_members(kinds[kind], &tag.key, field);
  }
  if (value_kind == ValueKind::Array) {
    position_ = next(position_);
    // An empty array has no tag to read.
    if (kind_at(position_) == TokenKind::EndArray) return false;
    if (!read_tag(tag, kind) || kind >= kinds.size() || !on_kind(kind)) return false;
    // The tag was the first element; the elements after it are the chosen kind's fields, by
    // position from index 0.
    return read_elements(kinds[kind], field);
  }
  return false;
}

bool decode(std::string_view text, const Options& options, FunctionRef<bool(Reader&)> read_root) {
  const std::optional<Document> document = Document::parse(text);
  if (!document) return false;
  Reader reader(*document, options);
  // A root read that succeeds is not enough: reader.at_end() must also hold after it.
  return read_root(reader) && reader.at_end();
}

}  // namespace managed_v3::json
