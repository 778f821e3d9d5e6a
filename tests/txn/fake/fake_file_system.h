#pragma once
// An in-memory file system with the semantics of NTFS that the installer relies on, for native
// tests of every decision made over txn::sys::FileSystem:
//
// - Volumes by drive letter, each with a 64-bit serial and its file-system flags; a root folder
//   per volume. Entries are files, folders and reparse points (symbolic links to a file or a
//   folder, junctions), each with a 128-bit file id, an owner, and for folders made with a
//   security descriptor, that descriptor's text.
// - Names compare without regard to case (ASCII, Latin-1, Greek and Cyrillic letters) and keep
//   the case they were created with; final paths are "\\?\C:\..." in the stored case, and follow
//   renames of the entry and of its folders.
// - Hard links: a file has one or more names; its link count is their number.
// - Opens follow reparse points in the middle of a path and, unless FILE_FLAG_OPEN_REPARSE_POINT
//   is given, at its end; a folder opens only with FILE_FLAG_BACKUP_SEMANTICS. Share modes are
//   checked against every open handle of the entry both ways, so a file held without
//   FILE_SHARE_DELETE makes an open for delete fail with sharing violation (32).
// - Delete by handle: with POSIX semantics the name goes at once; without, it goes when the last
//   handle closes and opens meanwhile fail with access denied (5). A folder with entries fails
//   with 145.
// - Rename by handle and MoveFileExW, with and without replace: an existing target without
//   replace fails with 183; a folder target, or a target open by another handle (POSIX renames:
//   one that does not share delete), with 5; another volume with 17; a folder with an open
//   handle anywhere below it with 5. MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT only records
//   the pair, in order, as the system's pending file renames.
// - File contents, written and read through handles at the handle's position; every call is
//   logged in order (with its flags) so that tests can check the order of writes, flushes and
//   moves.
// - Injected Windows errors per operation and path (or any path), for a number of calls or
//   always: the transient 5, 32, 33 and 1224 as well as any other code.
//
// Relative paths are made absolute against a current folder ("C:\" unless set), as
// GetFullPathNameW does. Paths other than verbatim ones ("\\?\...", taken literally) pass the
// Win32 parser's reshaping first: the trailing dots and spaces of the last name are dropped
// ("C:\x\a." names "C:\x\a"), and an open whose last name is a reserved DOS device name ("nul",
// "CON", "com1", "lpt1.log"; any case, with or without an extension) reaches a device instead of
// the entry: "nul" opens the null device (its id and attributes read, its final path, delete and
// rename fail with 1), the others fail with 2. Single-threaded, like the installer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "txn/fs/file_id.h"
#include "txn/sys/file_system.h"

namespace txn::fake {

// The operations errors can be injected into, one per system call.
enum class FsOp : std::uint8_t {
  create_file,
  file_id_info,
  attributes,
  file_size,
  final_path,
  set_disposition,
  set_rename,
  write,
  read,
  flush,
  owner,
  create_hard_link,
  move_file,
  create_directory,
  list_directory,
  // The listing of the folder stops after its entries with an error item.
  list_item,
  volume_path_name,
  volume_flags,
  flush_volume,
  full_path,
};

inline constexpr int kAlways = -1;

inline constexpr std::uint32_t kSupportedVolumeFlags =
    sys::kVolumeSupportsHardLinks | sys::kVolumeSupportsPosixUnlinkRename;

// One injected failure. The path is compared like a name of the file system (case folded, "\\?\"
// and a trailing separator ignored) with: the path given for path calls (the source of a move,
// the link of a hard link), the entry's current path for handle calls, the volume's root ("C:\")
// for volume calls. An empty path matches every call of the operation.
struct InjectedFailure {
  FsOp op = FsOp::create_file;
  sys::Path path;
  std::uint32_t code = 0;
  int times = kAlways;
  // For create_file only: when not 0, the failure applies only to opens that ask for at least
  // one of these access bits.
  std::uint32_t access_any = 0;
};

// One logged call: the operation, its path (as above), a second path (the target of a rename or
// move, the existing file of a hard link) and its numbers (access and disposition of an open,
// the flags of a disposition, rename or move).
struct FsCall {
  FsOp op = FsOp::create_file;
  sys::Path path;
  sys::Path other;
  std::uint32_t flags = 0;
  std::uint32_t disposition = 0;
};

// A MoveFileExW(.., MOVEFILE_DELAY_UNTIL_REBOOT) request, as PendingFileRenameOperations holds it.
struct ScheduledMove {
  sys::Path from;
  std::optional<sys::Path> to;  // none: delete at the next restart
  std::uint32_t flags = 0;
};

enum class FakeKind : std::uint8_t { file, directory, symlink, junction };

// What a test sees of one entry.
struct EntryInfo {
  FakeKind kind = FakeKind::file;
  txn::fs::FileId id{};
  std::uint32_t links = 0;
  sys::Owner owner = sys::Owner::administrators;
  std::optional<std::u16string> sddl;
  std::string contents;
  sys::Path target;  // reparse points
  bool delete_pending = false;
};

class FakeFileSystem final : public sys::FileSystem {
 public:
  // Volume C: (serial 0x00c0ffee00c0ffee, hard links and POSIX unlink and rename supported).
  FakeFileSystem();
  ~FakeFileSystem() override;
  FakeFileSystem(const FakeFileSystem&) = delete;
  FakeFileSystem& operator=(const FakeFileSystem&) = delete;

  // --- Building the tree (the parent must exist; each returns the new entry's id).
  void add_volume(char16_t letter, std::uint64_t serial,
                  std::uint32_t flags = kSupportedVolumeFlags);
  void set_volume_flags(char16_t letter, std::uint32_t flags);
  txn::fs::FileId add_directory(std::u16string_view path);
  // Adds every missing folder of the path.
  void add_directories(std::u16string_view path);
  txn::fs::FileId add_file(std::u16string_view path, std::string_view contents = {});
  // A symbolic link to `target` (absolute), to a folder when `directory`.
  txn::fs::FileId add_symlink(std::u16string_view path, std::u16string_view target, bool directory);
  txn::fs::FileId add_junction(std::u16string_view path, std::u16string_view target);
  void set_owner(std::u16string_view path, sys::Owner owner);
  // The owner of entries created through the interface (Administrators unless set).
  void set_default_owner(sys::Owner owner) { default_owner_ = owner; }
  void set_current_directory(std::u16string_view path) { current_directory_ = path; }
  // The id the next new entry gets (ids otherwise count up from a fixed start).
  void set_next_id(txn::fs::FileId id) { next_id_ = id; }

  // --- Looking at it (paths are resolved without following the last component).
  std::optional<EntryInfo> entry(std::u16string_view path) const;
  bool exists(std::u16string_view path) const { return entry(path).has_value(); }
  std::optional<std::string> contents(std::u16string_view path) const;
  // The names in a folder, stored case, in listing order.
  std::vector<sys::Path> names_in(std::u16string_view path) const;
  const std::vector<ScheduledMove>& scheduled_moves() const { return scheduled_; }
  int volume_flushes(char16_t letter) const;
  const std::vector<FsCall>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  // How many handles are open (the installer's code must close every one it opens).
  std::size_t open_handles() const { return handles_.size(); }

  // --- Another process holding an entry open: read access, the given share, no-follow.
  sys::FileHandle hold(std::u16string_view path, std::uint32_t share = sys::kShareRead);

  // --- Injected errors.
  void inject(InjectedFailure failure) { failures_.push_back(std::move(failure)); }
  void fail(FsOp op, std::u16string_view path, std::uint32_t code, int times = kAlways) {
    inject({op, sys::Path(path), code, times, 0});
  }
  void clear_failures() { failures_.clear(); }

  // --- sys::FileSystem
  common::IoResult<sys::FileHandle> create_file(const sys::Path& path, std::uint32_t access,
                                                std::uint32_t share, std::uint32_t disposition,
                                                std::uint32_t flags) override;
  common::IoResult<sys::FileIdInfo> file_id_info(const sys::FileHandle& handle) override;
  common::IoResult<std::uint32_t> attributes(const sys::FileHandle& handle) override;
  common::IoResult<std::uint64_t> file_size(const sys::FileHandle& handle) override;
  common::IoResult<sys::Path> final_path(const sys::FileHandle& handle) override;
  common::IoResult<void> set_disposition(const sys::FileHandle& handle,
                                         std::uint32_t flags) override;
  common::IoResult<void> set_rename(const sys::FileHandle& handle, const sys::Path& target,
                                    std::uint32_t flags) override;
  common::IoResult<void> write_all(const sys::FileHandle& handle,
                                   std::span<const std::uint8_t> bytes) override;
  common::IoResult<std::vector<std::uint8_t>> read_all(const sys::FileHandle& handle,
                                                       std::uint64_t limit) override;
  common::IoResult<void> flush(const sys::FileHandle& handle) override;
  common::IoResult<sys::Owner> owner(const sys::FileHandle& handle) override;
  common::IoResult<void> create_hard_link(const sys::Path& link,
                                          const sys::Path& existing) override;
  common::IoResult<void> move_file(const sys::Path& from, const std::optional<sys::Path>& to,
                                   std::uint32_t flags) override;
  common::IoResult<void> create_directory(const sys::Path& path,
                                          const std::optional<std::u16string>& sddl) override;
  common::IoResult<std::vector<sys::ListItem>> list_directory(const sys::Path& path) override;
  common::IoResult<std::vector<sys::ListItem>> list_directory_handle(
      const sys::FileHandle& handle) override;
  common::IoResult<sys::Path> volume_path_name(const sys::Path& path) override;
  common::IoResult<std::uint32_t> volume_flags(const sys::Path& volume_root) override;
  common::IoResult<void> flush_volume_device(char16_t drive_letter) override;
  common::IoResult<sys::Path> full_path(const sys::Path& path) override;

 protected:
  void close(std::uintptr_t value) override;

 private:
  using NodeId = std::uint64_t;

  // A name of a node in a folder.
  struct Link {
    NodeId parent = 0;
    std::u16string name;  // stored case
    bool operator==(const Link&) const = default;
  };
  struct Node {
    FakeKind kind = FakeKind::file;
    txn::fs::FileId id{};
    char16_t volume = u'C';
    sys::Owner owner = sys::Owner::administrators;
    std::optional<std::u16string> sddl;
    std::string contents;
    sys::Path target;
    // Folders: their one name (none for a volume's root) and their entries in creation order.
    std::optional<Link> self;
    std::vector<std::pair<std::u16string, NodeId>> children;
    std::uint32_t links = 0;
    // A delete without POSIX semantics waits for the last handle: the name it applies to.
    std::optional<Link> delete_pending;
    bool is_folder() const {
      return kind == FakeKind::directory || kind == FakeKind::junction ||
             (kind == FakeKind::symlink && directory_link);
    }
    bool directory_link = false;
    // The null device and the folder that names it ("\\.\"), outside every volume.
    bool device = false;
  };
  struct Volume {
    std::uint64_t serial = 0;
    std::uint32_t flags = 0;
    NodeId root = 0;
    int flushes = 0;
  };
  struct Handle {
    NodeId node = 0;
    Link link;  // the name it was opened through; empty parent for a volume's root
    bool link_gone = false;
    std::uint32_t access = 0;
    std::uint32_t share = 0;
    std::uint64_t position = 0;
  };
  // Where a path leads: the folder that holds its last name, that name (stored case when the
  // entry exists), and the entry when it exists. A volume's root has no folder.
  struct Located {
    char16_t volume = u'C';
    NodeId parent = 0;
    std::u16string name;
    std::u16string given;  // the last name as the path spells it
    std::optional<NodeId> node;
  };

  // Path handling.
  std::optional<sys::Path> absolute(std::u16string_view path) const;
  // The device a parsed path's last name reserves ("NUL", "COM1", ...), upper case.
  std::optional<sys::Path> device_named(std::u16string_view path) const;
  sys::FileHandle open_device(std::uint32_t access, std::uint32_t share);
  common::IoResult<Located> locate(std::u16string_view path, bool follow_last, int depth = 0) const;
  common::IoResult<sys::FileHandle> open_at(const sys::Path& path, std::uint32_t access,
                                            std::uint32_t share, std::uint32_t disposition,
                                            std::uint32_t flags, int depth);
  std::optional<NodeId> child(NodeId folder, std::u16string_view name) const;
  // The folder's names in listing order (folded, as NTFS lists them).
  std::vector<sys::Path> sorted_names(NodeId folder) const;
  sys::Path folder_path(NodeId folder) const;
  sys::Path link_path(const Link& link) const;
  std::optional<EntryInfo> info_of(NodeId node) const;
  Located locate_for_setup(std::u16string_view path) const;

  // Changes.
  NodeId make_node(const Located& where, FakeKind kind, sys::Owner owner);
  void unlink(const Link& link);
  bool has_open_handle_below(NodeId folder) const;
  bool is_inside(NodeId node, NodeId folder) const;
  void forget_if_unused(NodeId node);
  bool open_elsewhere(NodeId node, bool posix) const;
  common::IoResult<void> rename_entry(const Link& from, NodeId node, const sys::Path& target,
                                      bool replace, bool posix);

  // Handles and sharing.
  Handle* find(const sys::FileHandle& handle);
  bool sharing_allows(NodeId node, std::uint32_t access, std::uint32_t share) const;
  sys::FileHandle open_handle(NodeId node, Link link, std::uint32_t access, std::uint32_t share);

  // Injection and the log.
  common::IoResult<void> check(FsOp op, std::u16string_view path, std::uint32_t access = 0);
  void log(FsOp op, std::u16string_view path, std::u16string_view other = {},
           std::uint32_t flags = 0, std::uint32_t disposition = 0);

  std::map<char16_t, Volume> volumes_;
  std::map<NodeId, Node> nodes_;
  std::map<std::uintptr_t, Handle> handles_;
  NodeId next_node_ = 1;
  std::uintptr_t next_handle_ = 0x100;
  txn::fs::FileId next_id_{0, 0x5a5a000000000001};
  sys::Owner default_owner_ = sys::Owner::administrators;
  sys::Path current_directory_ = u"C:\\";
  std::vector<InjectedFailure> failures_;
  std::vector<FsCall> calls_;
  std::vector<ScheduledMove> scheduled_;
  std::optional<NodeId> devices_;
};

}  // namespace txn::fake
