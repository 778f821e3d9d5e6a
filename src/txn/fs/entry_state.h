#pragma once
// What a path is, seen without following reparse points: nothing (the path or one of its parent
// folders does not exist), a file, a folder or a reparse point, each with its file id. The kind
// comes from the attributes: the reparse-point bit wins over everything else, then the folder
// bit; anything else is a file. Kinds are numbered 0 missing, 1 file, 2 folder, 3 reparse point.

#include <cstdint>

#include "txn/fs/file_id.h"

namespace txn::fs {

enum class EntryKind : std::uint8_t {
  missing = 0,
  file = 1,
  directory = 2,
  reparse = 3,
};

struct EntryState {
  EntryKind kind = EntryKind::missing;
  FileId id{};  // zero for missing

  static EntryState missing() { return {}; }
  static EntryState file(FileId id) { return {EntryKind::file, id}; }
  static EntryState directory(FileId id) { return {EntryKind::directory, id}; }
  static EntryState reparse(FileId id) { return {EntryKind::reparse, id}; }

  bool operator==(const EntryState&) const = default;
};

// The kind of an existing entry from its FILE_BASIC_INFO attributes.
EntryKind kind_of_attributes(std::uint32_t attributes);

}  // namespace txn::fs
