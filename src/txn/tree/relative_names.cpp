/*
 * Compares relative paths against excluded names. is_excluded asks whether a path is an excluded
 * name or lies below one; contains_excluded asks the reverse, and both use the same
 * prefix-then-separator test.
 */
#include "txn/tree/relative_names.h"

#include "txn/registry/registry.h"

namespace txn::tree {

namespace {

// `text` begins with `start` (ASCII folded) and `separator` follows right after it.
bool begins_with_then_separator(std::u16string_view text, std::u16string_view start) {
  // Text must be strictly longer than start, so equal strings fail here; example: "bin\x" begins
  // with "BIN" then "\", but "binx" does not.
  return text.size() > start.size() &&
         registry::eq_ignore_ascii_case_wide(text.substr(0, start.size()), start) &&
         text[start.size()] == u'\\';
}

}  // namespace

sys::Path join_relative(std::u16string_view rel, std::u16string_view name) {
  sys::Path out(rel);
  out += u'\\';
  out += name;
  return out;
}

bool is_excluded(std::u16string_view rel, std::span<const sys::Path> excluded) {
  for (const sys::Path& name : excluded) {
    if (registry::eq_ignore_ascii_case_wide(rel, name) || begins_with_then_separator(rel, name)) {
      return true;
    }
  }
  return false;
}

bool contains_excluded(std::u16string_view rel, std::span<const sys::Path> excluded) {
  for (const sys::Path& name : excluded) {
    if (begins_with_then_separator(name, rel)) return true;
  }
  return false;
}

}  // namespace txn::tree
