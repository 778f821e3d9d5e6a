#pragma once
// The strict JSON reader that every protocol decoder shares.
//
// Use: `json::decode(text, options, [&](json::Reader& r) { return read_my_record(r, out); })`.
// The text must be exactly one RFC 8259 value (see Document::parse); `decode` succeeds only when
// the callback succeeds and has consumed that whole value. Every failure is the same bare
// `false`: decoders report no detail.
//
// Values are read one at a time at the reader's position; each read consumes one whole value.
// - Integers (`read_u16/u32/u64`): only a plain literal without sign, fraction or exponent, in
//   range; "-0", 1.0, 1e3 and numbers beyond 64 bits fail.
// - Texts: only JSON strings (already unescaped and valid UTF-8). Booleans: only true/false.
// - Enumerations (`read_enum`): the wire name as a string, exact case; also the one-key object
//   form per `Options::enum_forms`.
// - Records (`read_record`): an object whose keys are field names in any order (keys compared
//   after unescaping), or an array of the field values in declared order. A repeated key, a
//   missing required field, a null for a required field, or an array of the wrong length fail;
//   unknown keys fail or are skipped per `Options::unknown_keys`.
// - Internally tagged unions (`read_tagged`): an object holding the tag key exactly once,
//   anywhere, with the chosen kind's fields; or an array [tag, fields...].
// - Raw arrays and objects (`read_array`, `read_object`) for lists and maps.
// Callbacks must consume exactly the value they are handed; anything else fails the read.
//
// A repeated field fails also when unknown keys are skipped. The reader walks a flat token list
// and never recurses on the input's own structure, so it is safe at any depth; callers still run
// policy::check_json_nesting first, as the protocol requires.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "managed_v3/json/document.h"
#include "managed_v3/json/function_ref.h"

namespace managed_v3::json {

enum class UnknownKeys : std::uint8_t {
  Reject,  // a key that is not a field fails (protocol records)
  Skip,    // such a member is passed over whatever its value (the proxy core's answers)
};

enum class EnumForms : std::uint8_t {
  StringOrUnitObject,  // "name", {"name":null} or {"name":{}}
  StringOrNullObject,  // "name" or {"name":null}
};

enum class ArrayForm : std::uint8_t {
  TrailingMayBeLeftOut,  // fields marked so may be missing at the end of the array form
  EveryField,            // the array form holds every field, null for none
};

struct Options {
  UnknownKeys unknown_keys = UnknownKeys::Reject;
  EnumForms enum_forms = EnumForms::StringOrUnitObject;
  ArrayForm array_form = ArrayForm::TrailingMayBeLeftOut;
};

enum class Presence : std::uint8_t {
  Required,          // must be present and not null
  Optional,          // absent or null means none; the field callback is not called for null
  OptionalTrailing,  // like Optional, and may also be left out at the end of the array form
  Defaulted,  // may be absent or left out at the end of the array form; a null value is handed
              // to the callback like any other value
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};
using Fields = std::span<const Field>;

// The tag of an internally tagged union: its key, the kinds' wire names in position order, and
// whether an unsigned integer naming a kind's position is accepted too.
struct Tag {
  std::string_view key;
  std::span<const std::string_view> names;
  bool by_position = false;
};

enum class ValueKind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,
  OtherNumber,
  String,
  Object,
  Array,
  End,  // nothing left to read at this level
};

class Reader {
 public:
  using ElementFn = FunctionRef<bool(Reader&)>;
  using MemberFn = FunctionRef<bool(std::string_view key, Reader&)>;
  using FieldFn = FunctionRef<bool(std::size_t field, Reader&)>;
  using KindFn = FunctionRef<bool(std::size_t kind)>;

  Reader(const Document& document, const Options& options)
      : document_(&document), options_(options) {}

  const Options& options() const { return options_; }
  ValueKind peek() const;
  // True once every token of the document has been consumed.
  bool at_end() const { return position_ == document_->end(); }

  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_bool(bool& out);
  [[nodiscard]] bool read_u16(std::uint16_t& out) { return read_unsigned(out); }
  [[nodiscard]] bool read_u32(std::uint32_t& out) { return read_unsigned(out); }
  [[nodiscard]] bool read_u64(std::uint64_t& out) { return read_unsigned(out); }
  [[nodiscard]] bool read_string(std::string& out);
  // The view stays valid as long as the document.
  [[nodiscard]] bool read_string_view(std::string_view& out);
  [[nodiscard]] bool read_enum(std::span<const std::string_view> names, std::size_t& index);
  template <class E>
  [[nodiscard]] bool read_enum(std::span<const std::string_view> names, E& out) {
    std::size_t index = 0;
    if (!read_enum(names, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  [[nodiscard]] bool skip_value();

  // Calls `element` once per element, in order.
  [[nodiscard]] bool read_array(ElementFn element);
  // Calls `member` once per member, in order, repeated keys included.
  [[nodiscard]] bool read_object(MemberFn member);
  // Calls `field` with the field's index for every present, non-null (or Defaulted) field.
  [[nodiscard]] bool read_record(Fields fields, FieldFn field);
  // Reads the tag, calls `kind` with its position, then reads that kind's fields like
  // read_record. A kind without fields accepts nothing besides the tag.
  [[nodiscard]] bool read_tagged(const Tag& tag, std::span<const Fields> kinds, KindFn kind,
                                 FieldFn field);

  // Positions let a decoder look ahead and come back (for example to a value whose meaning
  // depends on a key that comes later). Rewind only to a position taken before a value; one
  // out of range leaves nothing to read.
  std::size_t position() const { return position_; }
  void rewind(std::size_t position) {
    position_ = position <= document_->end() ? position : document_->end();
  }

 private:
  template <class T>
  bool read_unsigned(T& out) {
    std::uint64_t value = 0;
    if (!read_unsigned_up_to(std::numeric_limits<T>::max(), value)) return false;
    out = static_cast<T>(value);
    return true;
  }
  bool read_unsigned_up_to(std::uint64_t max, std::uint64_t& out);
  bool read_tag(const Tag& tag, std::size_t& kind);
  bool read_members(Fields fields, const std::string_view* skipped_key, FieldFn field);
  bool read_elements(Fields fields, FieldFn field);
  bool read_field(const Field& spec, std::size_t index, FieldFn field);
  bool may_be_left_out(Presence presence) const;
  TokenKind kind_at(std::size_t position) const { return document_->token(position).kind; }
  std::string_view text_at(std::size_t position) const { return document_->token(position).text; }
  // Just past the token at `position` (a begin token's next is its first member).
  std::size_t next(std::size_t position) const { return document_->token(position).next; }
  std::size_t value_end(std::size_t position) const { return document_->value_end(position); }

  const Document* document_;
  Options options_;
  std::size_t position_ = 0;
};

// Parses `text` as one JSON value (Document::parse) and reads it with `read_root`; true only
// when both succeed and `read_root` consumed the whole value.
[[nodiscard]] bool decode(std::string_view text, const Options& options,
                          FunctionRef<bool(Reader&)> read_root);

}  // namespace managed_v3::json
