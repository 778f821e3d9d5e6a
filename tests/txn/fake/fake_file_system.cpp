/*
 * Models a Windows file system in memory for the engine's tests. Volumes are keyed by drive
 * letter, and each root is a node in nodes_. Folders hold (name, NodeId) pairs, so one node can
 * carry several names (hard links), and a node is erased only when it has neither names nor open
 * handles. Every sys::FileSystem call follows the same order: log to calls_, match injected
 * failures against key_of of the path, turn the path into absolute form with the Win32 parser's
 * reshaping (verbatim paths skip it), resolve it through locate, and then act on the nodes.
 * Handles remember both the node and the name they were opened through; rename, delete-pending and
 * unlink keep those links up to date.
 */
#include "tests/txn/fake/fake_file_system.h"

#include <algorithm>
#include <stdexcept>

#include "txn/sys/win32_error.h"

namespace txn::fake {

namespace {

using sys::Path;

// Reparse hops allowed in one lookup. locate and open_at fail with kErrorCantResolveFilename
// beyond it, so a symlink that points at itself ends instead of recursing without end.
constexpr int kMaxReparseDepth = 31;
// The most names one node may carry: create_hard_link refuses the next name with
// kErrorTooManyLinks once links has reached this.
constexpr std::uint32_t kMaxLinks = 1023;

// Case folding of the names: ASCII, Latin-1, Greek and Cyrillic letters.
char16_t fold(char16_t c) {
  // Lower-case letters map to their capitals, so folded names compare case-blind; anything outside
  // the ranges below stays as it is.
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  // Latin-1 à to þ sit 0x20 above their capitals; 0xF7 (÷) is not a letter and is skipped.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  // Greek α to ω, minus final sigma 0x3C2, which is left as it is, so ς and σ fold differently.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  // Cyrillic ѐ to џ sit 0x50 above their capitals: ё 0x451 folds to Ё 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// Folds a whole string; used for failure keys and for the sort order of listings.
Path folded(std::u16string_view text) {
  Path out(text);
  for (char16_t& c : out) c = fold(c);
  return out;
}

// Equal length plus letter-by-letter equality after folding: "Data" matches "DATA" but not "Data
// ", because trailing spaces are dropped earlier, in absolute, and not here.
bool same_name(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// ASCII letters only; used to recognise a drive letter.
bool is_letter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

char16_t upper_letter(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

// The "\\?\" prefix marks a path the parser must leave alone: absolute, device_named and key_of
// all test for it.
bool verbatim(std::u16string_view path) {
  return path.substr(0, 4) == u"\\\\?\\";
}

// The name as the Win32 parser leaves the last name of a path: without its trailing dots and
// spaces.
std::u16string_view without_name_end(std::u16string_view name) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
  // For example, "a. ." becomes "a", and "..." becomes empty.
  return name;
}

// A reserved DOS device name ("nul", "CON", "com1", "lpt1.log", "aux .txt"): the part before the
// first dot, without trailing spaces, case folded.
std::optional<Path> dos_device(std::u16string_view name) {
  // The base stops at the first dot, so "lpt1.log" and "nul.txt" reduce to LPT1 and NUL; a name
  // without a dot is taken whole.
  std::u16string_view base = name.substr(0, std::min(name.find(u'.'), name.size()));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  Path upper;
  // Only ASCII letters are uppercased here, which is enough for the reserved names.
  for (const char16_t c : base) upper.push_back((c >= u'a' && c <= u'z') ? c - 0x20 : c);
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return upper;
  // COM and LPT are reserved only with a single digit 1 to 9 or a superscript ¹, ² or ³, so "COM0"
  // and "COM10" stay ordinary names.
  if (upper.size() == 4 && (upper.substr(0, 3) == u"COM" || upper.substr(0, 3) == u"LPT")) {
    const char16_t digit = upper[3];
    if ((digit >= u'1' && digit <= u'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3) {
      return upper;
    }
  }
  return std::nullopt;
}

// Splits on '\' and drops empty pieces, so doubled and trailing separators add no names: "a\\b\"
// gives "a" and "b".
std::vector<std::u16string_view> split(std::u16string_view text) {
  std::vector<std::u16string_view> names;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find(u'\\', pos), text.size());
    if (end > pos) names.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

// Sorts access masks into the read, write and delete classes that sharing_allows compares with
// share modes; kGenericAll counts in all three.
bool reads(std::uint32_t access) {
  return (access & (sys::kFileReadData | sys::kFileExecute | sys::kGenericRead |
                    sys::kGenericExecute | sys::kGenericAll)) != 0;
}
bool writes(std::uint32_t access) {
  return (access & (sys::kFileWriteData | sys::kFileAppendData | sys::kGenericWrite |
                    sys::kGenericAll)) != 0;
}
bool deletes(std::uint32_t access) {
  return (access & (sys::kDelete | sys::kGenericAll)) != 0;
}
// Reading the owner needs read-control, which generic read and generic all also grant.
bool reads_security(std::uint32_t access) {
  return (access & (sys::kReadControl | sys::kGenericRead | sys::kGenericAll)) != 0;
}

// Every failure from this fake is shaped like a real Win32 error code.
common::IoError win(std::uint32_t code) {
  return sys::win32_error(code);
}

// The path as injected failures and the log compare it: no "\\?\", '\' only, no trailing
// separator after a name, case folded.
Path key_of(std::u16string_view path) {
  // For example, "\\?\c:/Work/Dir\" and "C:\WORK\DIR" give the same key. Stopping at size 3 keeps
  // the separator of a root such as "C:\".
  Path out(verbatim(path) ? path.substr(4) : path);
  std::replace(out.begin(), out.end(), u'/', u'\\');
  while (out.size() > 3 && out.back() == u'\\') out.pop_back();
  return folded(out);
}

}  // namespace

// Every fake starts with drive C, so tests can build paths at once.
FakeFileSystem::FakeFileSystem() {
  add_volume(u'C', 0x00c0ffee00c0ffeeULL);
}

FakeFileSystem::~FakeFileSystem() = default;

// --- Paths -------------------------------------------------------------------------------------

std::optional<Path> FakeFileSystem::absolute(std::u16string_view path) const {
  // An empty path fails. A verbatim path comes back untouched and skips every rule below,
  // including the trimming of its last name.
  if (path.empty()) return std::nullopt;
  if (verbatim(path)) return Path(path);
  Path text(path);
  // Forward slashes count as separators from here on.
  std::replace(text.begin(), text.end(), u'/', u'\\');
  Path prefix;
  Path rest;
  if (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') {
    // UNC: "\\server\share" stays the prefix.
    const std::size_t server_end = std::min(text.find(u'\\', 2), text.size());
    // Without a share the prefix is "\\server\"; with one it is "\\server\share\", and rest holds
    // whatever follows.
    const std::size_t share_end = server_end < text.size()
                                      ? std::min(text.find(u'\\', server_end + 1), text.size())
                                      : server_end;
    prefix = text.substr(0, share_end) + u"\\";
    rest = share_end < text.size() ? text.substr(share_end + 1) : Path();
  } else if (text.size() >= 2 && is_letter(text[0]) && text[1] == u':') {
    // The drive letter is uppercased, so "c:" and "C:" reach the same volume.
    prefix = Path{upper_letter(text[0]), u':', u'\\'};
    if (text.size() > 2 && text[2] == u'\\') {
      rest = text.substr(3);
    } else {
      // Drive-relative: against the current folder when it is on that drive.
      const bool same_drive =
          !current_directory_.empty() && upper_letter(current_directory_[0]) == prefix[0];
      // With current folder C:\work, "C:x" gives rest "work\x"; for another drive, or with no
      // current folder, it starts at that drive's root. substr(3) drops the "C:\".
      rest = (same_drive ? current_directory_.substr(3) : Path()) + u"\\" + text.substr(2);
    }
  } else if (!text.empty() && text[0] == u'\\') {
    // A rooted path such as "\x" takes only the drive part, the first three characters, of the
    // current folder.
    prefix = current_directory_.substr(0, 3);
    rest = text.substr(1);
  } else {
    prefix = current_directory_.substr(0, 3);
    // A relative path is joined below the current folder.
    rest = current_directory_.substr(3) + u"\\" + text;
  }
  // A trailing separator counts only when names follow the prefix, so "C:\" alone is not trailing.
  const bool trailing = !text.empty() && text.back() == u'\\' && !rest.empty();
  std::vector<std::u16string_view> names;
  for (std::u16string_view name : split(rest)) {
    if (name == u".") continue;
    if (name == u"..") {
      // ".." at the root has nothing to pop and stays there, so "C:\..\x" resolves to "C:\x".
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  // The parser drops the trailing dots and spaces of the last name (a trailing separator keeps
  // them); a name left empty names the folder above it.
  if (!trailing && !names.empty()) {
    // "C:\dir\a." becomes "C:\dir\a". "C:\dir\..." is neither "." nor "..", so it survives the
    // loop, is trimmed to empty and popped, which gives "C:\dir".
    names.back() = without_name_end(names.back());
    if (names.back().empty()) names.pop_back();
  }
  Path out = prefix;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(u'\\');
    out.append(names[i]);
  }
  // The trailing separator is kept, so callers can tell "C:\dir\" from "C:\dir"; split in locate
  // drops it again.
  if (trailing && !names.empty()) out.push_back(u'\\');
  return out;
}

std::optional<Path> FakeFileSystem::device_named(std::u16string_view path) const {
  // Only parsed paths reach devices: a verbatim path never does, and a path ending in a separator
  // names a folder.
  if (verbatim(path)) return std::nullopt;
  Path text(path);
  std::replace(text.begin(), text.end(), u'/', u'\\');
  if (text.empty() || text.back() == u'\\') return std::nullopt;
  // The last name starts after the last '\' or ':', so "C:nul" and "x\nul.txt" both test "nul".
  const std::size_t separator = text.find_last_of(u"\\:");
  const std::u16string_view last =
      std::u16string_view(text).substr(separator == Path::npos ? 0 : separator + 1);
  return dos_device(last);
}

sys::FileHandle FakeFileSystem::open_device(std::uint32_t access, std::uint32_t share) {
  // Built on first use: a hidden device folder with one NUL file, joined to no volume. folder_path
  // prints that folder as "\\.\", so the handle's path reads "\\.\NUL".
  if (!devices_) {
    Node folder;
    folder.kind = FakeKind::directory;
    folder.id = next_id_;
    // Each node gets a fresh FileId by bumping the low half of next_id_.
    ++next_id_.low;
    folder.links = 1;
    folder.device = true;
    devices_ = next_node_++;
    nodes_.emplace(*devices_, std::move(folder));
    Node null;
    null.kind = FakeKind::file;
    null.id = next_id_;
    ++next_id_.low;
    null.links = 1;
    null.device = true;
    const NodeId id = next_node_++;
    nodes_.emplace(id, std::move(null));
    nodes_.at(*devices_).children.emplace_back(u"NUL", id);
  }
  // NUL is the folder's only child, so every device open shares this one node, and sharing rules
  // apply across those opens.
  const NodeId null = nodes_.at(*devices_).children.front().second;
  return open_handle(null, Link{*devices_, u"NUL"}, access, share);
}

// Resolves a path to its parent folder, the name as given, the stored spelling of that name and
// the node if it exists. Links in the middle are always followed; the last one only when
// follow_last is set. depth counts reparse hops across the recursion.
common::IoResult<FakeFileSystem::Located> FakeFileSystem::locate(std::u16string_view path,
                                                                 bool follow_last,
                                                                 int depth) const {
  if (depth > kMaxReparseDepth) return common::fail(win(sys::kErrorCantResolveFilename));
  const auto full = absolute(path);
  if (!full) return common::fail(win(sys::kErrorInvalidName));
  std::u16string_view text = *full;
  if (verbatim(text)) {
    text.remove_prefix(4);
    // After the prefix a verbatim path must be a drive path: "\\?\UNC\..." fails as a bad network
    // path, any other form as an invalid name.
    if (text.size() < 2 || !is_letter(text[0]) || text[1] != u':' ||
        (text.size() > 2 && text[2] != u'\\')) {
      return common::fail(
          win(text.substr(0, 4) == u"UNC\\" ? sys::kErrorBadNetPath : sys::kErrorInvalidName));
    }
  } else if (text.substr(0, 2) == u"\\\\") {
    // The fake has no network shares, so every parsed UNC path fails here.
    return common::fail(win(sys::kErrorBadNetPath));
  }
  const char16_t letter = upper_letter(text[0]);
  const auto volume = volumes_.find(letter);
  // A drive letter that was never added fails as path-not-found.
  if (volume == volumes_.end()) return common::fail(win(sys::kErrorPathNotFound));
  const std::vector<std::u16string_view> names = split(text.substr(2));
  for (std::u16string_view name : names) {
    // absolute has already removed "." and ".." from parsed paths, so only a verbatim path can
    // still hold them here, and it is refused.
    if (name == u"." || name == u"..") return common::fail(win(sys::kErrorInvalidName));
  }
  Located out;
  out.volume = letter;
  NodeId folder = volume->second.root;
  if (names.empty()) {
    // The volume's root: named by an empty name in itself.
    out.parent = folder;
    out.node = folder;
    return out;
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const auto next = child(folder, names[i]);
    if (!next) return common::fail(win(sys::kErrorPathNotFound));
    const Node& node = nodes_.at(*next);
    if (node.kind == FakeKind::symlink || node.kind == FakeKind::junction) {
      // A link in the middle is resolved in full, and a missing target shows up as path-not-found,
      // just like a missing folder.
      auto target = locate(node.target, true, depth + 1);
      if (!target) {
        if (sys::is_not_found(target.error().os_error)) {
          return common::fail(win(sys::kErrorPathNotFound));
        }
        return target;
      }
      // The resolved target has to exist and be a real folder to walk on through it.
      if (!target->node || nodes_.at(*target->node).kind != FakeKind::directory) {
        return common::fail(win(sys::kErrorPathNotFound));
      }
      folder = *target->node;
    } else if (node.kind == FakeKind::directory) {
      folder = *next;
    } else {
      return common::fail(win(sys::kErrorPathNotFound));
    }
  }
  const std::u16string_view last = names.back();
  const auto found = child(folder, last);
  if (found && follow_last) {
    const Node& node = nodes_.at(*found);
    if (node.kind == FakeKind::symlink || node.kind == FakeKind::junction) {
      // Following the last link replaces the whole result with the target's location.
      return locate(node.target, true, depth + 1);
    }
  }
  out.parent = folder;
  out.given = Path(last);
  // given keeps the caller's spelling for entries about to be created. name becomes the stored
  // spelling, because unlink and rename_entry compare names exactly.
  out.name = out.given;
  out.node = found;
  if (found) {
    for (const auto& [name, id] : nodes_.at(folder).children) {
      // Both id and spelling must match: two hard links to one node in the same folder still give
      // the name that was asked for.
      if (id == *found && same_name(name, last)) out.name = name;
    }
  }
  return out;
}

std::optional<FakeFileSystem::NodeId> FakeFileSystem::child(NodeId folder,
                                                            std::u16string_view name) const {
  // The first case-blind match wins; the scan is linear.
  for (const auto& [stored, id] : nodes_.at(folder).children) {
    if (same_name(stored, name)) return id;
  }
  return std::nullopt;
}

Path FakeFileSystem::folder_path(NodeId folder) const {
  const Node& node = nodes_.at(folder);
  // The device folder prints as "\\.\". A node without a self link is a volume root and prints as
  // "X:\". Any other folder prints through its parent, recursively.
  if (node.device) return u"\\\\.\\";
  if (!node.self) return Path{node.volume, u':', u'\\'};
  return link_path(*node.self);
}

Path FakeFileSystem::link_path(const Link& link) const {
  Path out = folder_path(link.parent);
  // A root such as "C:\" already ends in '\', so no second separator is added: parent C:\dir and
  // name x give C:\dir\x.
  if (out.back() != u'\\') out.push_back(u'\\');
  out.append(link.name);
  return out;
}

std::optional<EntryInfo> FakeFileSystem::info_of(NodeId id) const {
  // A snapshot by value, so tests can hold it while the fake goes on changing.
  const Node& node = nodes_.at(id);
  EntryInfo info;
  info.kind = node.kind;
  info.id = node.id;
  info.links = node.links;
  info.owner = node.owner;
  info.sddl = node.sddl;
  info.contents = node.contents;
  info.target = node.target;
  info.delete_pending = node.delete_pending.has_value();
  return info;
}

FakeFileSystem::Located FakeFileSystem::locate_for_setup(std::u16string_view path) const {
  auto where = locate(path, false);
  // Setup helpers throw instead of returning errors, since a missing parent is a broken test.
  if (!where) throw std::logic_error("fake file system: no parent folder for a new entry");
  // An existing entry, or an empty given name (the path named a volume root), is also a broken
  // test.
  if (where->node || where->given.empty()) {
    throw std::logic_error("fake file system: the entry exists already");
  }
  return *where;
}

// --- Building and looking ----------------------------------------------------------------------

void FakeFileSystem::add_volume(char16_t letter, std::uint64_t serial, std::uint32_t flags) {
  // A root has no self link, which folder_path and is_inside use to recognise it; the flush count
  // starts at 0.
  const NodeId root = next_node_++;
  Node node;
  node.kind = FakeKind::directory;
  node.id = next_id_;
  ++next_id_.low;
  node.volume = upper_letter(letter);
  node.links = 1;
  nodes_.emplace(root, std::move(node));
  volumes_[upper_letter(letter)] = Volume{serial, flags, root, 0};
}

void FakeFileSystem::set_volume_flags(char16_t letter, std::uint32_t flags) {
  volumes_.at(upper_letter(letter)).flags = flags;
}

FakeFileSystem::NodeId FakeFileSystem::make_node(const Located& where, FakeKind kind,
                                                 sys::Owner owner) {
  // Every node starts with one name. Only folders and junctions get a self link here, and that
  // link is what is_inside and folder_path walk.
  const NodeId id = next_node_++;
  Node node;
  node.kind = kind;
  node.id = next_id_;
  ++next_id_.low;
  node.volume = where.volume;
  node.owner = owner;
  node.links = 1;
  if (kind == FakeKind::directory || kind == FakeKind::junction) {
    node.self = Link{where.parent, where.given};
  }
  nodes_.emplace(id, std::move(node));
  nodes_.at(where.parent).children.emplace_back(where.given, id);
  return id;
}

txn::fs::FileId FakeFileSystem::add_directory(std::u16string_view path) {
  return nodes_.at(make_node(locate_for_setup(path), FakeKind::directory, default_owner_)).id;
}

void FakeFileSystem::add_directories(std::u16string_view path) {
  // Creates each missing folder from the drive downwards; folders that already exist are left
  // alone. The verbatim prefix is stripped so the built paths start at "C:".
  const auto full = absolute(path);
  if (!full) throw std::logic_error("fake file system: empty path");
  std::u16string_view text = *full;
  if (verbatim(text)) text.remove_prefix(4);
  Path built(text.substr(0, 2));
  for (std::u16string_view name : split(text.substr(2))) {
    built.push_back(u'\\');
    built.append(name);
    if (!exists(built)) add_directory(built);
  }
}

txn::fs::FileId FakeFileSystem::add_file(std::u16string_view path, std::string_view contents) {
  // Files and links made here take default_owner_; create_directory can set another owner through
  // its SDDL.
  const NodeId id = make_node(locate_for_setup(path), FakeKind::file, default_owner_);
  nodes_.at(id).contents = contents;
  return nodes_.at(id).id;
}

txn::fs::FileId FakeFileSystem::add_symlink(std::u16string_view path, std::u16string_view target,
                                            bool directory) {
  const NodeId id = make_node(locate_for_setup(path), FakeKind::symlink, default_owner_);
  Node& node = nodes_.at(id);
  node.target = target;
  node.directory_link = directory;
  // A folder symlink also gets a self link under the stored spelling, so it prints and nests like
  // a folder.
  if (directory) node.self = Link{locate(path, false)->parent, locate(path, false)->name};
  return node.id;
}

txn::fs::FileId FakeFileSystem::add_junction(std::u16string_view path, std::u16string_view target) {
  // make_node already gives a junction its self link.
  const NodeId id = make_node(locate_for_setup(path), FakeKind::junction, default_owner_);
  nodes_.at(id).target = target;
  return nodes_.at(id).id;
}

void FakeFileSystem::set_owner(std::u16string_view path, sys::Owner owner) {
  // The last link is not followed, so the owner set is that of the link itself.
  auto where = locate(path, false);
  if (!where || !where->node) throw std::logic_error("fake file system: no such entry");
  nodes_.at(*where->node).owner = owner;
}

std::optional<EntryInfo> FakeFileSystem::entry(std::u16string_view path) const {
  // Does not follow the last link, so a symlink reports itself and its target.
  auto where = locate(path, false);
  if (!where || !where->node) return std::nullopt;
  return info_of(*where->node);
}

std::optional<std::string> FakeFileSystem::contents(std::u16string_view path) const {
  auto info = entry(path);
  // Only files have contents; a folder or a link gives nullopt.
  if (!info || info->kind != FakeKind::file) return std::nullopt;
  return info->contents;
}

std::vector<Path> FakeFileSystem::names_in(std::u16string_view path) const {
  // Follows the last link, so listing a junction shows its target's names; a missing path gives an
  // empty list.
  auto where = locate(path, true);
  if (!where || !where->node) return {};
  return sorted_names(*where->node);
}

std::vector<Path> FakeFileSystem::sorted_names(NodeId folder) const {
  std::vector<Path> names;
  for (const auto& [name, id] : nodes_.at(folder).children) names.push_back(name);
  // Ordered by folded spelling, so the order depends neither on case nor on creation order; the
  // names come back as stored.
  std::sort(names.begin(), names.end(),
            [](const Path& a, const Path& b) { return folded(a) < folded(b); });
  return names;
}

int FakeFileSystem::volume_flushes(char16_t letter) const {
  return volumes_.at(upper_letter(letter)).flushes;
}

sys::FileHandle FakeFileSystem::hold(std::u16string_view path, std::uint32_t share) {
  // Opens with no-follow and read access, then drops the log entry the open wrote, so a handle a
  // test holds leaves no trace in the recorded calls. An injected failure throws before that pop.
  auto handle =
      create_file(Path(path), sys::kGenericRead, share, sys::kOpenExisting, sys::kNoFollow);
  if (!handle) throw std::logic_error("fake file system: cannot hold the entry");
  calls_.pop_back();
  return std::move(*handle);
}

// --- Changes -----------------------------------------------------------------------------------

void FakeFileSystem::unlink(const Link& link) {
  Node& folder = nodes_.at(link.parent);
  NodeId id = 0;
  // The exact stored spelling is matched, so callers pass Located::name; id 0 is taken as not
  // found and leaves everything as it was.
  for (auto it = folder.children.begin(); it != folder.children.end(); ++it) {
    if (it->first == link.name) {
      id = it->second;
      folder.children.erase(it);
      break;
    }
  }
  if (id == 0) return;
  Node& node = nodes_.at(id);
  --node.links;
  // Losing a name clears the self link or pending delete tied to it, and marks handles opened
  // through it as link_gone, so final_path and set_rename then report not-found.
  if (node.self && *node.self == link) node.self.reset();
  if (node.delete_pending && *node.delete_pending == link) node.delete_pending.reset();
  for (auto& [value, handle] : handles_) {
    if (handle.node == id && handle.link == link) handle.link_gone = true;
  }
  forget_if_unused(id);
}

// A node with no names left survives while any handle is open on it; close calls here again when
// that handle goes.
void FakeFileSystem::forget_if_unused(NodeId id) {
  const Node& node = nodes_.at(id);
  if (node.links > 0) return;
  for (const auto& [value, handle] : handles_) {
    if (handle.node == id) return;
  }
  nodes_.erase(id);
}

bool FakeFileSystem::is_inside(NodeId node, NodeId folder) const {
  // Walks self links upwards and answers false at a volume root or at a node without a self link;
  // node equal to folder does not count as inside.
  for (;;) {
    const Node& current = nodes_.at(node);
    if (!current.self) return false;
    node = current.self->parent;
    if (node == folder) return true;
  }
}

// Looks at handles whose name still exists and whose folder is folder or below it; rename_entry
// uses this to refuse moving a folder with open entries beneath.
bool FakeFileSystem::has_open_handle_below(NodeId folder) const {
  for (const auto& [value, handle] : handles_) {
    if (handle.link_gone) continue;
    if (handle.link.parent == folder || is_inside(handle.link.parent, folder)) return true;
  }
  return false;
}

bool FakeFileSystem::open_elsewhere(NodeId node, bool posix) const {
  for (const auto& [value, handle] : handles_) {
    if (handle.node != node) continue;
    // Without posix semantics any open handle blocks a replace; with them, only handles that did
    // not share delete block it.
    if (!posix || (handle.share & sys::kShareDelete) == 0) return true;
  }
  return false;
}

common::IoResult<void> FakeFileSystem::rename_entry(const Link& from, NodeId id, const Path& target,
                                                    bool replace, bool posix) {
  auto to = locate(target, false);
  if (!to) return common::fail(std::move(to).error());
  // An empty given name means the target was a volume root, which cannot be a rename target.
  if (to->given.empty()) return common::fail(win(sys::kErrorAccessDenied));
  Node& node = nodes_.at(id);
  if (node.volume != to->volume) return common::fail(win(sys::kErrorNotSameDevice));
  // A folder cannot move into itself or below itself: C:\a to C:\a\b\c fails.
  if (node.self && (to->parent == id || is_inside(to->parent, id))) {
    return common::fail(win(sys::kErrorAccessDenied));
  }
  if (node.kind == FakeKind::directory && has_open_handle_below(id)) {
    return common::fail(win(sys::kErrorAccessDenied));
  }
  // A target that resolves to the same node in the same folder, such as renaming "a" to "A", is a
  // respelling and needs no replace.
  const bool same_link = to->node == id && to->parent == from.parent;
  if (to->node && !same_link) {
    if (!replace) return common::fail(win(sys::kErrorAlreadyExists));
    // An entry with a self link, such as a folder, is never replaced, even when replace is set.
    if (nodes_.at(*to->node).self) return common::fail(win(sys::kErrorAccessDenied));
    if (open_elsewhere(*to->node, posix)) return common::fail(win(sys::kErrorAccessDenied));
    // The replaced name goes through unlink, so handles open on it become link_gone and the node
    // is freed if nothing holds it.
    unlink(Link{to->parent, to->name});
  }
  // Take the name out of its folder and put it into the target's under the new spelling.
  Node& old_folder = nodes_.at(from.parent);
  for (auto it = old_folder.children.begin(); it != old_folder.children.end(); ++it) {
    if (it->first == from.name && it->second == id) {
      old_folder.children.erase(it);
      break;
    }
  }
  const Link moved{to->parent, to->given};
  // The given spelling is stored, so a rename that only changes case changes the stored case.
  nodes_.at(to->parent).children.emplace_back(to->given, id);
  if (node.self && *node.self == from) node.self = moved;
  if (node.delete_pending && *node.delete_pending == from) node.delete_pending = moved;
  for (auto& [value, handle] : handles_) {
    // Handles opened through the old name follow the move, so their paths now print the new name.
    if (handle.node == id && handle.link == from) handle.link = moved;
  }
  return {};
}

// --- Handles -----------------------------------------------------------------------------------

FakeFileSystem::Handle* FakeFileSystem::find(const sys::FileHandle& handle) {
  // An unknown handle value gives nullptr, and every caller then reports kErrorInvalidHandle.
  const auto it = handles_.find(handle.value());
  return it == handles_.end() ? nullptr : &it->second;
}

bool FakeFileSystem::sharing_allows(NodeId node, std::uint32_t access, std::uint32_t share) const {
  // Checked both ways against every handle on the node. The new access must fit each old share
  // mode, and each old access must fit the new share mode. A reader sharing only reads blocks a
  // new writer, and a new reader that does not share writes is refused while a writer is open.
  for (const auto& [value, open] : handles_) {
    if (open.node != node) continue;
    if (reads(access) && (open.share & sys::kShareRead) == 0) return false;
    if (writes(access) && (open.share & sys::kShareWrite) == 0) return false;
    if (deletes(access) && (open.share & sys::kShareDelete) == 0) return false;
    if (reads(open.access) && (share & sys::kShareRead) == 0) return false;
    if (writes(open.access) && (share & sys::kShareWrite) == 0) return false;
    if (deletes(open.access) && (share & sys::kShareDelete) == 0) return false;
  }
  return true;
}

sys::FileHandle FakeFileSystem::open_handle(NodeId node, Link link, std::uint32_t access,
                                            std::uint32_t share) {
  // Handle values come from a counter and are not reused; each handle starts reading and writing
  // at position 0.
  const std::uintptr_t value = next_handle_++;
  handles_[value] = Handle{node, std::move(link), false, access, share, 0};
  return sys::FileHandle(this, value);
}

void FakeFileSystem::close(std::uintptr_t value) {
  const auto it = handles_.find(value);
  if (it == handles_.end()) return;
  const NodeId id = it->second.node;
  // The handle is erased before the search below, so it no longer counts as open.
  handles_.erase(it);
  const auto node = nodes_.find(id);
  if (node == nodes_.end()) return;
  for (const auto& [other, handle] : handles_) {
    if (handle.node == id) return;
  }
  // The last handle on a delete-pending node carries out the delete through unlink, which frees
  // the node once no names remain.
  if (node->second.delete_pending) {
    const Link pending = *node->second.delete_pending;
    node->second.delete_pending.reset();
    unlink(pending);
    return;
  }
  forget_if_unused(id);
}

// --- Injection and the log ---------------------------------------------------------------------

common::IoResult<void> FakeFileSystem::check(FsOp op, std::u16string_view path,
                                             std::uint32_t access) {
  // Matches on op, on the key_of path (an empty path matches any), and on any bit of access_any
  // when that is set. The first match in order wins. times counts down per hit and 0 means spent,
  // so times 2 fails twice and then passes; a negative times never runs out.
  const Path key = key_of(path);
  for (InjectedFailure& failure : failures_) {
    if (failure.op != op || failure.times == 0) continue;
    if (!failure.path.empty() && key_of(failure.path) != key) continue;
    if (failure.access_any != 0 && (access & failure.access_any) == 0) continue;
    if (failure.times > 0) --failure.times;
    return common::fail(win(failure.code));
  }
  return {};
}

void FakeFileSystem::log(FsOp op, std::u16string_view path, std::u16string_view other,
                         std::uint32_t flags, std::uint32_t disposition) {
  calls_.push_back(FsCall{op, Path(path), Path(other), flags, disposition});
}

// --- sys::FileSystem ---------------------------------------------------------------------------

common::IoResult<sys::FileHandle> FakeFileSystem::create_file(const Path& path,
                                                              std::uint32_t access,
                                                              std::uint32_t share,
                                                              std::uint32_t disposition,
                                                              std::uint32_t flags) {
  // The call is logged before the failure check, so injected and real failures still show in
  // calls_.
  log(FsOp::create_file, path, {}, access, disposition);
  // Failures are matched on the parsed path, so an injection on "C:\x" also catches "c:/x".
  if (auto failed = check(FsOp::create_file, absolute(path).value_or(path), access); !failed) {
    return common::fail(std::move(failed).error());
  }
  // A device name at the end of a parsed path opens the device, never the entry: "nul" the null
  // device, the others a port or console this machine does not have.
  if (const auto device = device_named(path)) {
    if (*device == u"NUL") return open_device(access, share);
    // Any other device name opens nothing and fails as file-not-found.
    return common::fail(win(sys::kErrorFileNotFound));
  }
  return open_at(path, access, share, disposition, flags, 0);
}

common::IoResult<sys::FileHandle> FakeFileSystem::open_at(const Path& path, std::uint32_t access,
                                                          std::uint32_t share,
                                                          std::uint32_t disposition,
                                                          std::uint32_t flags, int depth) {
  if (depth > kMaxReparseDepth) return common::fail(win(sys::kErrorCantResolveFilename));
  auto where = locate(path, false, depth);
  if (!where) return common::fail(std::move(where).error());
  // kOpenAlways counts as creating, since it creates when nothing is there.
  const bool creates = disposition == sys::kCreateNew || disposition == sys::kCreateAlways ||
                       disposition == sys::kOpenAlways;
  if (!where->node) {
    if (!creates) return common::fail(win(sys::kErrorFileNotFound));
    const NodeId id = make_node(*where, FakeKind::file, default_owner_);
    // A missing last name becomes a new file under the caller's spelling; create_file never makes
    // a folder.
    return open_handle(id, Link{where->parent, where->given}, access, share);
  }
  const NodeId id = *where->node;
  Node& node = nodes_.at(id);
  // Any open of a node that is waiting for its delete is refused.
  if (node.delete_pending) return common::fail(win(sys::kErrorAccessDenied));
  const bool reparse = node.kind == FakeKind::symlink || node.kind == FakeKind::junction;
  if (reparse && (flags & sys::kFlagOpenReparsePoint) == 0) {
    // Without kFlagOpenReparsePoint the target is opened instead, with depth one higher; with the
    // flag, the link itself is opened.
    return open_at(node.target, access, share, disposition, flags, depth + 1);
  }
  if (disposition == sys::kCreateNew) return common::fail(win(sys::kErrorFileExists));
  const bool folder = node.kind == FakeKind::directory || node.kind == FakeKind::junction ||
                      (node.kind == FakeKind::symlink && node.directory_link);
  // Folders, junctions and folder symlinks open only with backup semantics.
  if (folder && (flags & sys::kFlagBackupSemantics) == 0) {
    return common::fail(win(sys::kErrorAccessDenied));
  }
  const bool truncates = disposition == sys::kCreateAlways || disposition == sys::kTruncateExisting;
  // Truncating a folder, or truncating without write access, is refused.
  if (truncates && (folder || !writes(access))) {
    return common::fail(win(sys::kErrorAccessDenied));
  }
  if (!sharing_allows(id, access, share)) {
    return common::fail(win(sys::kErrorSharingViolation));
  }
  // Contents are cleared only after every check has passed, so a refused open leaves the file
  // intact.
  if (truncates) node.contents.clear();
  // The handle records the stored spelling, which unlink and rename_entry compare against.
  return open_handle(id, Link{where->parent, where->name}, access, share);
}

common::IoResult<sys::FileIdInfo> FakeFileSystem::file_id_info(const sys::FileHandle& handle) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  if (auto failed = check(FsOp::file_id_info, link_path(open->link)); !failed) {
    return common::fail(std::move(failed).error());
  }
  const Node& node = nodes_.at(open->node);
  // Hard links share the node, so they report the same volume serial and id, which is how tests
  // tell that two names are one file.
  return sys::FileIdInfo{volumes_.at(node.volume).serial, node.id.bytes()};
}

common::IoResult<std::uint32_t> FakeFileSystem::attributes(const sys::FileHandle& handle) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  if (auto failed = check(FsOp::attributes, link_path(open->link)); !failed) {
    return common::fail(std::move(failed).error());
  }
  // A plain file reports only the archive bit. Links add the reparse bit and report as folders
  // when they point at one.
  constexpr std::uint32_t kArchive = 0x20;
  const Node& node = nodes_.at(open->node);
  switch (node.kind) {
    case FakeKind::file:
      return kArchive;
    case FakeKind::directory:
      return sys::kAttributeDirectory;
    case FakeKind::symlink:
      return sys::kAttributeReparsePoint |
             (node.directory_link ? sys::kAttributeDirectory : kArchive);
    case FakeKind::junction:
      return sys::kAttributeReparsePoint | sys::kAttributeDirectory;
  }
  return kArchive;
}

common::IoResult<std::uint64_t> FakeFileSystem::file_size(const sys::FileHandle& handle) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  if (auto failed = check(FsOp::file_size, link_path(open->link)); !failed) {
    return common::fail(std::move(failed).error());
  }
  // The size is that of the whole contents, whatever the handle's position.
  return static_cast<std::uint64_t>(nodes_.at(open->node).contents.size());
}

common::IoResult<Path> FakeFileSystem::final_path(const sys::FileHandle& handle) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  // A handle whose name was unlinked has no path left to report.
  if (open->link_gone) return common::fail(win(sys::kErrorFileNotFound));
  if (nodes_.at(open->node).device) return common::fail(win(sys::kErrorInvalidFunction));
  const Path path = link_path(open->link);
  if (auto failed = check(FsOp::final_path, path); !failed) {
    return common::fail(std::move(failed).error());
  }
  // The path plus the four-character "\\?\" must stay under 32768 characters.
  if (path.size() + 4 >= 32768) return common::fail(win(sys::kErrorInsufficientBuffer));
  return u"\\\\?\\" + path;
}

common::IoResult<void> FakeFileSystem::set_disposition(const sys::FileHandle& handle,
                                                       std::uint32_t flags) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  const Path path = link_path(open->link);
  log(FsOp::set_disposition, path, {}, flags);
  if (auto failed = check(FsOp::set_disposition, path); !failed) return failed;
  // Setting or clearing delete needs delete access on this handle.
  if (!deletes(open->access)) return common::fail(win(sys::kErrorAccessDenied));
  Node& node = nodes_.at(open->node);
  if (node.device) return common::fail(win(sys::kErrorInvalidFunction));
  if ((flags & sys::kDispositionDelete) == 0) {
    // Clearing the flag cancels a pending delete on the node, whichever name it was set through.
    node.delete_pending.reset();
    return {};
  }
  // A handle whose name is already gone succeeds and does nothing.
  if (open->link_gone) return {};
  if (node.kind == FakeKind::directory && !node.children.empty()) {
    return common::fail(win(sys::kErrorDirNotEmpty));
  }
  // Posix semantics remove the name now, while open handles keep the node alive. Otherwise the
  // name stays until close() sees the last handle go.
  if ((flags & sys::kDispositionPosixSemantics) != 0) {
    unlink(open->link);
  } else {
    node.delete_pending = open->link;
  }
  return {};
}

common::IoResult<void> FakeFileSystem::set_rename(const sys::FileHandle& handle, const Path& target,
                                                  std::uint32_t flags) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  const Path path = link_path(open->link);
  log(FsOp::set_rename, path, target, flags);
  if (auto failed = check(FsOp::set_rename, path); !failed) return failed;
  // Renaming, like deleting, needs delete access on the handle.
  if (!deletes(open->access)) return common::fail(win(sys::kErrorAccessDenied));
  if (open->link_gone) return common::fail(win(sys::kErrorFileNotFound));
  if (nodes_.at(open->node).device) return common::fail(win(sys::kErrorInvalidFunction));
  // The replace-if-exists and posix flags of the call decide whether rename_entry may take over an
  // existing target name.
  return rename_entry(open->link, open->node, target, (flags & sys::kRenameReplaceIfExists) != 0,
                      (flags & sys::kRenamePosixSemantics) != 0);
}

common::IoResult<void> FakeFileSystem::write_all(const sys::FileHandle& handle,
                                                 std::span<const std::uint8_t> bytes) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  const Path path = link_path(open->link);
  log(FsOp::write, path, {}, static_cast<std::uint32_t>(bytes.size()));
  if (auto failed = check(FsOp::write, path); !failed) return failed;
  Node& node = nodes_.at(open->node);
  if (!writes(open->access) || node.kind != FakeKind::file) {
    return common::fail(win(sys::kErrorAccessDenied));
  }
  // Writes at the handle's position and grows the file as needed. At position 3 over "ab", writing
  // 4 bytes makes 7 bytes, and byte 2 is filled with '\0'.
  const std::size_t end = static_cast<std::size_t>(open->position) + bytes.size();
  if (node.contents.size() < end) node.contents.resize(end);
  std::copy(bytes.begin(), bytes.end(),
            node.contents.begin() + static_cast<std::ptrdiff_t>(open->position));
  open->position = end;
  return {};
}

common::IoResult<std::vector<std::uint8_t>> FakeFileSystem::read_all(const sys::FileHandle& handle,
                                                                     std::uint64_t limit) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  if (auto failed = check(FsOp::read, link_path(open->link)); !failed) {
    return common::fail(std::move(failed).error());
  }
  const Node& node = nodes_.at(open->node);
  if (!reads(open->access) || node.kind != FakeKind::file) {
    return common::fail(win(sys::kErrorAccessDenied));
  }
  const std::size_t from = std::min<std::size_t>(open->position, node.contents.size());
  // If more than limit bytes remain, the read fails and the position stays put: with 10 bytes left
  // and limit 8 it returns kErrorFileTooLarge.
  if (node.contents.size() - from > limit) return common::fail(win(sys::kErrorFileTooLarge));
  std::vector<std::uint8_t> out(node.contents.begin() + static_cast<std::ptrdiff_t>(from),
                                node.contents.end());
  // A successful read moves the position to the end, so a second read_all on the same handle
  // returns nothing.
  open->position = node.contents.size();
  return out;
}

common::IoResult<void> FakeFileSystem::flush(const sys::FileHandle& handle) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  const Path path = link_path(open->link);
  log(FsOp::flush, path);
  if (auto failed = check(FsOp::flush, path); !failed) return failed;
  // A flush changes nothing in the fake; it only needs write access and can be failed by
  // injection.
  if (!writes(open->access)) return common::fail(win(sys::kErrorAccessDenied));
  return {};
}

common::IoResult<sys::Owner> FakeFileSystem::owner(const sys::FileHandle& handle) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  if (auto failed = check(FsOp::owner, link_path(open->link)); !failed) {
    return common::fail(std::move(failed).error());
  }
  // Reading the owner needs read-control access; see reads_security.
  if (!reads_security(open->access)) return common::fail(win(sys::kErrorAccessDenied));
  return nodes_.at(open->node).owner;
}

common::IoResult<void> FakeFileSystem::create_hard_link(const Path& link, const Path& existing) {
  log(FsOp::create_hard_link, link, existing);
  if (auto failed = check(FsOp::create_hard_link, absolute(link).value_or(link)); !failed) {
    return failed;
  }
  auto source = locate(existing, false);
  if (!source) return common::fail(std::move(source).error());
  if (!source->node) return common::fail(win(sys::kErrorFileNotFound));
  Node& node = nodes_.at(*source->node);
  // An entry with a self link, such as a folder, cannot take a second name.
  if (node.self) return common::fail(win(sys::kErrorAccessDenied));
  if (node.delete_pending) return common::fail(win(sys::kErrorAccessDenied));
  // Hard links work only on volumes whose flags include kVolumeSupportsHardLinks.
  if ((volumes_.at(node.volume).flags & sys::kVolumeSupportsHardLinks) == 0) {
    return common::fail(win(sys::kErrorInvalidFunction));
  }
  auto where = locate(link, false);
  if (!where) return common::fail(std::move(where).error());
  if (where->node) return common::fail(win(sys::kErrorAlreadyExists));
  if (where->volume != node.volume) return common::fail(win(sys::kErrorNotSameDevice));
  if (node.links >= kMaxLinks) return common::fail(win(sys::kErrorTooManyLinks));
  // The new name is added under the caller's spelling without a self link, and both names reach
  // the same node.
  nodes_.at(where->parent).children.emplace_back(where->given, *source->node);
  ++node.links;
  return {};
}

common::IoResult<void> FakeFileSystem::move_file(const Path& from, const std::optional<Path>& to,
                                                 std::uint32_t flags) {
  log(FsOp::move_file, from, to.value_or(Path()), flags);
  if (auto failed = check(FsOp::move_file, absolute(from).value_or(from)); !failed) {
    return failed;
  }
  // A move delayed until reboot is only recorded in scheduled_; nothing moves now, and the target
  // may be absent.
  if ((flags & sys::kMoveDelayUntilReboot) != 0) {
    scheduled_.push_back(ScheduledMove{from, to, flags});
    return {};
  }
  // An immediate move needs a target.
  if (!to) return common::fail(win(sys::kErrorInvalidParameter));
  auto source = locate(from, false);
  if (!source) return common::fail(std::move(source).error());
  if (!source->node) return common::fail(win(sys::kErrorFileNotFound));
  const NodeId id = *source->node;
  if (nodes_.at(id).delete_pending) return common::fail(win(sys::kErrorAccessDenied));
  // The move has to be allowed as an open for delete with full sharing against every handle
  // already open on the node.
  if (!sharing_allows(id, sys::kDelete, sys::kShareAll)) {
    return common::fail(win(sys::kErrorSharingViolation));
  }
  // Plain moves never use posix semantics, so any open handle on a name being replaced blocks the
  // move.
  return rename_entry(Link{source->parent, source->name}, id, *to,
                      (flags & sys::kMoveReplaceExisting) != 0, false);
}

common::IoResult<void> FakeFileSystem::create_directory(const Path& path,
                                                        const std::optional<std::u16string>& sddl) {
  log(FsOp::create_directory, path);
  if (auto failed = check(FsOp::create_directory, absolute(path).value_or(path)); !failed) {
    return failed;
  }
  auto where = locate(path, false);
  if (!where) return common::fail(std::move(where).error());
  if (where->node) return common::fail(win(sys::kErrorAlreadyExists));
  sys::Owner owner = default_owner_;
  // Only the owner part of the SDDL is read: "O:BA" gives administrators and "O:SY" local system;
  // any other owner, or no SDDL, takes default_owner_. The whole string is stored as given.
  if (sddl && sddl->substr(0, 4) == u"O:BA") owner = sys::Owner::administrators;
  if (sddl && sddl->substr(0, 4) == u"O:SY") owner = sys::Owner::local_system;
  const NodeId id = make_node(*where, FakeKind::directory, owner);
  nodes_.at(id).sddl = sddl;
  return {};
}

common::IoResult<std::vector<sys::ListItem>> FakeFileSystem::list_directory(const Path& path) {
  log(FsOp::list_directory, path);
  const Path full = absolute(path).value_or(path);
  if (auto failed = check(FsOp::list_directory, full); !failed) {
    return common::fail(std::move(failed).error());
  }
  // The last link is followed, so a junction lists its target.
  auto where = locate(path, true);
  if (!where) return common::fail(std::move(where).error());
  if (!where->node) return common::fail(win(sys::kErrorPathNotFound));
  if (nodes_.at(*where->node).kind != FakeKind::directory) {
    return common::fail(win(sys::kErrorDirectory));
  }
  std::vector<sys::ListItem> items;
  // names_in resolves the path a second time and returns the folded-sorted names.
  for (Path& name : names_in(path)) items.emplace_back(std::move(name));
  // A list_item failure adds one failed item after all the names, so callers see a listing that
  // breaks off at its end.
  if (auto failed = check(FsOp::list_item, full); !failed) {
    items.emplace_back(common::fail(std::move(failed).error()));
  }
  return items;
}

common::IoResult<std::vector<sys::ListItem>> FakeFileSystem::list_directory_handle(
    const sys::FileHandle& handle) {
  Handle* open = find(handle);
  if (open == nullptr) return common::fail(win(sys::kErrorInvalidHandle));
  const Path path = link_path(open->link);
  log(FsOp::list_directory, path);
  if (auto failed = check(FsOp::list_directory, path); !failed) {
    return common::fail(std::move(failed).error());
  }
  // Needs kFileReadData itself; generic read is not enough here, unlike in reads.
  if ((open->access & sys::kFileReadData) == 0) return common::fail(win(sys::kErrorAccessDenied));
  const Node& node = nodes_.at(open->node);
  if (node.kind != FakeKind::directory) return common::fail(win(sys::kErrorDirectory));
  std::vector<sys::ListItem> items;
  for (Path& name : sorted_names(open->node)) items.emplace_back(std::move(name));
  if (auto failed = check(FsOp::list_item, path); !failed) {
    items.emplace_back(common::fail(std::move(failed).error()));
  }
  return items;
}

common::IoResult<Path> FakeFileSystem::volume_path_name(const Path& path) {
  log(FsOp::volume_path_name, path);
  const auto full = absolute(path);
  if (!full) return common::fail(win(sys::kErrorInvalidName));
  if (auto failed = check(FsOp::volume_path_name, *full); !failed) {
    return common::fail(std::move(failed).error());
  }
  std::u16string_view text = *full;
  const bool is_verbatim = verbatim(text);
  if (is_verbatim) text.remove_prefix(4);
  // "c:\x\y" gives "C:\", and a verbatim path keeps its prefix: "\\?\C:\".
  if (text.size() >= 2 && is_letter(text[0]) && text[1] == u':') {
    return (is_verbatim ? Path(u"\\\\?\\") : Path()) + Path{upper_letter(text[0]), u':', u'\\'};
  }
  // A parsed UNC path gives "\\server\share\". A verbatim UNC path falls through and fails.
  if (!is_verbatim && text.substr(0, 2) == u"\\\\") {
    const std::size_t server_end = std::min(text.find(u'\\', 2), text.size());
    const std::size_t share_end = server_end < text.size()
                                      ? std::min(text.find(u'\\', server_end + 1), text.size())
                                      : server_end;
    return Path(text.substr(0, share_end)) + u"\\";
  }
  return common::fail(win(sys::kErrorInvalidName));
}

common::IoResult<std::uint32_t> FakeFileSystem::volume_flags(const Path& volume_root) {
  log(FsOp::volume_flags, volume_root);
  if (auto failed = check(FsOp::volume_flags, volume_root); !failed) {
    return common::fail(std::move(failed).error());
  }
  std::u16string_view text = volume_root;
  if (verbatim(text)) text.remove_prefix(4);
  // Takes the drive letter from "X:" with or without the verbatim prefix.
  if (text.size() < 2 || text[1] != u':') return common::fail(win(sys::kErrorPathNotFound));
  const auto volume = volumes_.find(upper_letter(text[0]));
  if (volume == volumes_.end()) return common::fail(win(sys::kErrorPathNotFound));
  return volume->second.flags;
}

common::IoResult<void> FakeFileSystem::flush_volume_device(char16_t drive_letter) {
  const Path root{drive_letter, u':', u'\\'};
  log(FsOp::flush_volume, root);
  if (auto failed = check(FsOp::flush_volume, root); !failed) return failed;
  const auto volume = volumes_.find(upper_letter(drive_letter));
  if (volume == volumes_.end()) return common::fail(win(sys::kErrorFileNotFound));
  // Counted per volume, so tests can read the total back through volume_flushes; an unknown letter
  // fails as file-not-found.
  ++volume->second.flushes;
  return {};
}

common::IoResult<Path> FakeFileSystem::full_path(const Path& path) {
  log(FsOp::full_path, path);
  // The failure check here matches the path as given, not its parsed form as the other path calls
  // do.
  if (auto failed = check(FsOp::full_path, path); !failed) {
    return common::fail(std::move(failed).error());
  }
  auto full = absolute(path);
  if (!full) return common::fail(win(sys::kErrorInvalidName));
  return *full;
}

}  // namespace txn::fake
