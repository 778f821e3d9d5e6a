#pragma once
// A scanned folder tree: every entry below the scanned folder keyed by its relative path
// (components joined by "\"), with its kind and file id. Keys are ordered and compared byte by
// byte with the ASCII capitals A-Z folded to lower case, the shorter first when one is a prefix of
// the other; so two keys that differ only in ASCII case are the same key, and a folder sorts
// before everything below it.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "txn/fs/entry_state.h"
#include "txn/fs/file_id.h"

namespace txn::plan {

// The ASCII-folded byte order of scan keys.
struct FoldedLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Equal after folding A-Z (same length, same bytes).
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

// The key equals an excluded name or lies below one ("\" right after it), ASCII case folded.
bool is_excluded_key(std::string_view key, std::span<const std::string> excluded);

struct ScanEntry {
  fs::EntryKind kind = fs::EntryKind::file;  // file, directory or reparse
  fs::FileId id{};

  friend bool operator==(const ScanEntry&, const ScanEntry&) = default;
};

using ScanMap = std::map<std::string, ScanEntry, FoldedLess>;

}  // namespace txn::plan
