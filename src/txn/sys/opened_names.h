#pragma once
// The last names by which open handles reached their entries, kept where they show, with no
// further system call, that an entry's final path lost nothing: Wine's final path drops the
// trailing dots and spaces of the last name (the Wine test profile's restores_final_name_ends),
// and an entry reached by a last name without them, not through a reparse point, has none
// either, since a lookup of "a" never reaches "a.". Only builds with that profile keep them.
//
// A handle opened through a reparse point, or by a last name that ends in a dot or a space,
// names a stream or is not a single name, has no name here. A rename through a handle gives it
// the target's last name and forgets every other handle's: Wine's final path of another handle
// to the same entry (or to one below a renamed folder) keeps the old name, and which handles
// those are cannot be told without asking the system. A move by path forgets every name, since
// the moved entry may be held. Renames by other processes are not seen, and Wine's own final path
// keeps the old name after them too.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace txn::sys {

class OpenedNames {
 public:
  // CreateFileW(path, ..., flags) gave `handle` (a reused value replaces what it had).
  void opened(std::uintptr_t handle, std::u16string_view path, std::uint32_t flags);
  // The handle's entry was renamed through it to `target`: only that handle keeps a name.
  void renamed(std::uintptr_t handle, std::u16string_view target);
  void closed(std::uintptr_t handle);
  // A rename or a move is about to be made, or one was tried and failed, or an entry was moved by
  // its path: no name stands. Called before the call too, so that no query made while it runs
  // confirms a name it changes.
  void forget_all();

  // Whether the final path's last name is the one the handle reached its entry by (ASCII
  // letters in either case): then the final path is the entry's own.
  bool confirms(std::uintptr_t handle, std::u16string_view final_path) const;

 private:
  void keep(std::uintptr_t handle, std::u16string_view path);

  mutable std::mutex mutex_;
  std::unordered_map<std::uintptr_t, std::u16string> names_;
};

}  // namespace txn::sys
