/*
 * Builds a ScanMap by depth-first recursion. Each call opens one folder, rebuilt from base and the
 * relative prefix, proves the handle is a directory at that path, and lists it. For each child it
 * makes a relative key, skips excluded keys, opens the child without following reparse points and
 * records its kind and id. It recurses with the child's key as the new prefix, so keys and folder
 * paths stay in step at every depth. scan_payload_root starts this with an empty prefix and no
 * exclusions.
 */
#include "txn/plan/scan.h"

#include "common/utf16.h"
#include "txn/fs/identity.h"
#include "txn/fs/path_components.h"
#include "txn/fs/stat.h"
#include "txn/model/relative_path.h"

namespace txn::plan {

namespace {

common::IoError invalid_data(std::string_view text) {
  return common::io_error(common::IoErrorKind::invalid_data, text);
}

// The relative path of a listed name below prefix, when it is valid UTF-8 and a safe path.
std::optional<std::string> child_key(std::string_view prefix, const sys::Path& name) {
  // A name that does not convert from UTF-16 yields no key, and so does a joined path that
  // parse_relative_path refuses; the caller reports both as an unsafe name.
  auto text = common::utf16_to_utf8(name);
  if (!text) return std::nullopt;
  std::string rel = prefix.empty() ? std::move(*text) : std::string(prefix) + '\\' + *text;
  return model::parse_relative_path(rel);
}

}  // namespace

common::IoResult<void> scan_payload(sys::FileSystem& fs, const sys::Path& base,
                                    std::string_view prefix, ScanMap& map,
                                    std::span<const std::string> excluded, std::string* unsafe_in) {
  sys::Path folder = base;
  if (!prefix.empty()) {
    auto wide = common::utf8_to_utf16(prefix);
    if (!wide) return common::fail(invalid_data("unsafe name"));
    folder = fs::join_path(base, *wide);
  }
  auto handle = fs::open_for_identity(fs, folder);
  if (!handle) return common::fail(std::move(handle).error());
  if (auto proven = fs::verify_handle_identity(fs, *handle, fs::EntryState::directory({}), folder);
      !proven) {
    return proven;
  }
  auto items = fs.list_directory_handle(*handle);
  if (!items) return common::fail(std::move(items).error());
  for (sys::ListItem& item : *items) {
    if (!item) return common::fail(std::move(item).error());
    auto rel = child_key(prefix, *item);
    if (!rel) {
      // Only the holding folder's key is given back, since the name itself may have no text form.
      if (unsafe_in) *unsafe_in = std::string(prefix);
      return common::fail(invalid_data("unsafe name"));
    }
    // Exclusion is tested before the child is opened, so an excluded entry is never touched and an
    // excluded folder is never listed.
    if (is_excluded_key(*rel, excluded)) continue;

    const sys::Path path = fs::join_path(folder, *item);
    auto entry = fs::open_no_follow(fs, path, sys::kFileReadAttributes);
    if (!entry) return common::fail(std::move(entry).error());
    auto state = fs::entry_state_of_handle(fs, *entry);
    if (!state) return common::fail(std::move(state).error());
    if (auto proven = fs::verify_handle_identity(fs, *entry, *state, path); !proven) return proven;
    // Keys compare with ASCII case folded, so names such as "A" and "a" in one folder collide here
    // and fail as a duplicate.
    if (!map.emplace(*rel, ScanEntry{state->kind, state->id}).second) {
      return common::fail(invalid_data("duplicate name"));
    }
    // Only directories recurse; a reparse point keeps its own kind in the map and is never
    // entered.
    if (state->kind == fs::EntryKind::directory) {
      if (auto scanned = scan_payload(fs, base, *rel, map, excluded, unsafe_in); !scanned) {
        return scanned;
      }
    }
  }
  return {};
}

common::IoResult<ScanMap> scan_payload_root(sys::FileSystem& fs, const sys::Path& folder,
                                            std::string* unsafe_in) {
  ScanMap map;
  if (auto scanned = scan_payload(fs, folder, "", map, {}, unsafe_in); !scanned) {
    return common::fail(std::move(scanned).error());
  }
  return map;
}

}  // namespace txn::plan
