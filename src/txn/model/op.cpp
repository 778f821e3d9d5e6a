/*
 * Turns one element of the journal's ops array into an Op. The object's members are noted first,
 * the "op" tag then picks a row of kKinds, and that row decides which keys must be present and
 * which readers run. Paths, 128-bit hex ids and retire kinds go through the shared text readers of
 * json_reading.
 */
#include "txn/model/op.h"

#include <array>

#include "txn/model/hex.h"
#include "txn/model/json_reading.h"
#include "txn/model/relative_path.h"

namespace txn::model {

namespace json = managed_v3::json;

namespace {

enum Key : std::size_t { kOp, kSeq, kRel, kOld, kNew, kKind, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeys = {"op",  "seq", "rel",
                                                           "old", "new", "kind"};

struct Kind {
  std::string_view tag;
  std::array<bool, kKeyCount> fields;  // which keys the kind has
};
// The flags follow kKeys order. The row order (replace 0, add 1, retire 2, mkdir 3) is what the
// switch at the end of deserialize_op relies on.
constexpr std::array<Kind, 4> kKinds = {{
    {"replace", {true, true, true, true, true, false}},
    {"add", {true, true, true, false, true, false}},
    {"retire", {true, true, true, true, false, true}},
    {"mkdir", {true, true, true, false, false, false}},
}};

// read_kind casts the found index to RetireKind, so this order must match the enumeration: file 0,
// reparse 1.
constexpr std::array<std::string_view, 2> kRetireKinds = {"file", "reparse"};

bool read_rel(json::Reader& r, std::string& out) {
  auto rel = read_parsed_text(r, parse_relative_path);
  if (rel) out = std::move(*rel);
  return rel.has_value();
}

bool read_id(json::Reader& r, fs::FileId& out) {
  const auto id = read_parsed_text(r, parse_hex128);
  if (id) out = *id;
  return id.has_value();
}

bool read_kind(json::Reader& r, RetireKind& out) {
  std::size_t index = 0;
  if (!read_name(r, kRetireKinds, index)) return false;
  out = static_cast<RetireKind>(index);
  return true;
}

}  // namespace

std::uint32_t Op::seq() const {
  return std::visit([](const auto& op) { return op.seq; }, value);
}

const std::string& Op::rel() const {
  return std::visit([](const auto& op) -> const std::string& { return op.rel; }, value);
}

std::optional<Op> deserialize_op(json::Reader& r) {
  JsonMembers members;
  if (!members.read(r, kKeys) || members.unknown_key()) return std::nullopt;
  std::string_view tag;
  if (!members.get(r, kOp, [&](json::Reader& v) { return v.read_string_view(tag); })) {
    return std::nullopt;
  }
  // kKinds.size() means no match, so an unknown tag such as "delete" is refused just below.
  std::size_t kind = kKinds.size();
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].tag == tag) kind = i;
  }
  if (kind == kKinds.size()) return std::nullopt;
  // Presence must equal the row exactly: an add that carries "old", or a retire without "kind", is
  // refused.
  for (std::size_t key = 0; key < kKeyCount; ++key) {
    if (members.has(key) != kKinds[kind].fields[key]) return std::nullopt;
  }

  std::uint32_t seq = 0;
  std::string rel;
  fs::FileId old_id;
  fs::FileId new_id;
  RetireKind retire_kind = RetireKind::file;
  // A key the kind lacks counts as read. Presence was already checked, so each key the kind has is
  // present, and the && chain stops at the first value that fails to read.
  const auto field = [&](std::size_t key, auto&& read) {
    return !kKinds[kind].fields[key] || members.get(r, key, read);
  };
  const bool ok = field(kSeq, [&](json::Reader& v) { return v.read_u32(seq); }) &&
                  field(kRel, [&](json::Reader& v) { return read_rel(v, rel); }) &&
                  field(kOld, [&](json::Reader& v) { return read_id(v, old_id); }) &&
                  field(kNew, [&](json::Reader& v) { return read_id(v, new_id); }) &&
                  field(kKind, [&](json::Reader& v) { return read_kind(v, retire_kind); });
  if (!ok) return std::nullopt;
  switch (kind) {
    case 0:
      return Op{Op::Replace{seq, std::move(rel), old_id, new_id}};
    case 1:
      return Op{Op::Add{seq, std::move(rel), new_id}};
    case 2:
      return Op{Op::Retire{seq, std::move(rel), old_id, retire_kind}};
    default:
      // Index 3 is the only one left here: mkdir.
      return Op{Op::MkDir{seq, std::move(rel)}};
  }
}

}  // namespace txn::model
