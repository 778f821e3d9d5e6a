#pragma once
// The planned file operations of an apply, as the plan holds them and as the journal stores them:
//
//   replace  seq, rel, old, new   the root's entry at rel (id old) gives way to the payload's (id
//   new) add      seq, rel, new        the payload's entry at rel (id new) is new to the root
//   retire   seq, rel, old, kind  the root's entry at rel (id old), a file or a reparse point, goes
//   mkdir    seq, rel             a folder is created at rel
//
// seq is the operation's position in the plan; rel always follows parse_relative_path; the ids
// are 128-bit file ids and never empty.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "managed_v3/json/reader.h"
#include "txn/fs/file_id.h"

namespace txn::model {

enum class RetireKind : std::uint8_t { file, reparse };

struct Op {
  struct Replace {
    std::uint32_t seq = 0;
    std::string rel;
    fs::FileId old_id;
    fs::FileId new_id;
    bool operator==(const Replace&) const = default;
  };
  struct Add {
    std::uint32_t seq = 0;
    std::string rel;
    fs::FileId new_id;
    bool operator==(const Add&) const = default;
  };
  struct Retire {
    std::uint32_t seq = 0;
    std::string rel;
    fs::FileId old_id;
    RetireKind kind = RetireKind::file;
    bool operator==(const Retire&) const = default;
  };
  struct MkDir {
    std::uint32_t seq = 0;
    std::string rel;
    bool operator==(const MkDir&) const = default;
  };

  std::variant<Replace, Add, Retire, MkDir> value;

  std::uint32_t seq() const;
  const std::string& rel() const;
  bool operator==(const Op&) const = default;
};

// One element of the journal's "ops" array: an object whose key "op" holds the tag ("replace",
// "add", "retire", "mkdir") and whose other keys are exactly that kind's fields, each required;
// a key given twice counts with its later value. None for anything else.
std::optional<Op> deserialize_op(managed_v3::json::Reader& r);

}  // namespace txn::model
