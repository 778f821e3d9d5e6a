// Tree retirement over the fake file system: one table of trees (what each entry becomes, what
// is scheduled for restart, what stays untouched), and the identity failures that must never lead
// to a delete, a move into the trash or a restart scheduling.

#include "txn/tree/retire_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/txn/fake/fake_system.h"
#include "txn/sys/win32_error.h"

namespace txn::tree {
namespace {

using namespace std::chrono_literals;
using fake::FakeSystem;
using fake::FsOp;
using D = EntryDisposition;

// Root of the tree that every row retires unless the row sets its own `root`; the test body
// creates it, with its parents, before each row runs.
const sys::Path kRoot = u"C:\\R\\root";
// Trash folder, created beside the root for each row; a file that cannot be deleted is moved here
// under names such as "tree-4242-0", counting up while a name is taken.
const sys::Path kTrash = u"C:\\R\\trash";

// Plain form of an entry's path, e.g. at(u"d\\f") gives C:\R\root\d\f; rows use it to arrange
// entries and to key the fake's failures and holders.
sys::Path at(std::u16string_view rel) {
  return kRoot + u'\\' + sys::Path(rel);
}

// An entry's path as retirement hands it to the system: verbatim, so that the Win32 parser
// cannot reshape its name.
sys::Path verbatim_at(std::u16string_view rel) {
  // Prefixing "\\?\" keeps a name such as "a." or "b " intact, e.g. verbatim_at(u"a.") gives
  // \\?\C:\R\root\a. with its dot.
  return u"\\\\?\\" + at(rel);
}

}  // namespace

// Readable failures: the relative path and the disposition's number.
void PrintTo(const TreeEntry& entry, std::ostream* out) {
  *out << std::string(entry.rel.begin(), entry.rel.end()) << "="
       << static_cast<int>(entry.disposition);
}

namespace {

// One table row. Rows fill the fields by position, so the order below is the order every row in
// kTrees must follow.
struct TreeCase {
  // Only a description for readers; the instantiation names each case by its index instead.
  const char* what;
  // Builds the tree below kRoot; handles that other processes hold go into `held`.
  std::function<void(FakeSystem&, std::vector<sys::FileHandle>& held)> arrange;
  // Expected report.entries in the exact order retirement reports them: children before their
  // folder, siblings in the fake's alphabetical listing order.
  std::vector<TreeEntry> entries;
  // Expected report.scheduled, as paths relative to the root, in scheduling order.
  std::vector<sys::Path> scheduled = {};
  // Relative names passed to retire_tree as excluded; they and everything below them get no entry.
  std::vector<sys::Path> excluded = {};
  // Folder handed to retire_tree; rows set it to test a missing root or a root that is a junction.
  sys::Path root = kRoot;
  // Checks what stays on disk and what was asked of the system.
  std::function<void(FakeSystem&, const TreeReport&)> check = {};
};

// Plays another process holding `path`: the handle shares reading only, so deletes and renames
// through the path fail while it lives, and the restart manager fake names `pid` as its holder.
void hold_and_name(FakeSystem& fake, std::vector<sys::FileHandle>& held, const sys::Path& path,
                   std::uint32_t pid) {
  held.push_back(fake.files.hold(path, sys::kShareRead));
  fake.restart_manager.holders[path] = {pid};
  // The image path ends in the pid's last digit, e.g. pid 7 gives C:\Tools\holder-7.exe, which the
  // report lists as "holder-7.exe".
  fake.restart_manager.images[pid] =
      u"C:\\Tools\\holder-" + sys::Path(1, u'0' + pid % 10) + u".exe";
}

// Sources of the fake's scheduled moves, in order; each must be a delete at restart (no target),
// never a rename.
std::vector<sys::Path> scheduled_sources(FakeSystem& fake) {
  std::vector<sys::Path> out;
  for (const auto& move : fake.files.scheduled_moves()) {
    EXPECT_FALSE(move.to.has_value());
    out.push_back(move.from);
  }
  return out;
}

// Parameterised over kTrees, one test per row.
class RetireTreeTable : public ::testing::TestWithParam<TreeCase> {};

// Each row gets a fresh fake system with only the root and the trash in place, then its own
// arrangement, a 250 ms budget and retire_tree.
TEST_P(RetireTreeTable, SettlesEveryEntry) {
  const TreeCase& c = GetParam();
  FakeSystem fake;
  fake.files.add_directories(kRoot);
  fake.files.add_directory(kTrash);
  std::vector<sys::FileHandle> held;
  c.arrange(fake, held);
  sys::System system = fake.system();
  fs::TimeBudget budget = 250ms;

  const TreeReport report = retire_tree(system, c.root, c.excluded, kTrash, budget);

  EXPECT_EQ(report.entries, c.entries);
  EXPECT_EQ(report.scheduled, c.scheduled);
  if (c.check) c.check(fake, report);
  // Dropping the handles of the simulated holders first means any handle still counted afterwards
  // was left open by retirement itself.
  held.clear();
  EXPECT_EQ(fake.files.open_handles(), 0u);
  // Every restart manager session the retirement started must be ended, whatever its outcome.
  EXPECT_EQ(fake.restart_manager.open_sessions(), 0u);
}

// Rows that rely on exact trash names or holder images depend on the fake's fixed values shown in
// their checks.
const TreeCase kTrees[] = {
    {"empty root",
     [](FakeSystem&, auto&) {},
     {},
     {},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport& report) {
       // Only the contents are retired: the root itself stays, and with nothing held no holder
       // query is made.
       EXPECT_TRUE(fake.files.exists(kRoot));
       EXPECT_FALSE(report.holders.has_value());
     }},
    {"missing root", [](FakeSystem&, auto&) {}, {{u".", D::in_place}}, {}, {}, u"C:\\R\\missing"},
    {"root is a junction",
     [](FakeSystem& fake, auto&) {
       // The root is a junction to a real folder; the report holds only "." in place, and neither
       // the link nor the target's file is touched.
       fake.files.add_directories(u"C:\\R\\target");
       fake.files.add_file(u"C:\\R\\target\\f.txt", "x");
       fake.files.add_junction(u"C:\\R\\link", u"C:\\R\\target");
     },
     {{u".", D::in_place}},
     {},
     {},
     u"C:\\R\\link",
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_TRUE(fake.files.exists(u"C:\\R\\target\\f.txt"));
       EXPECT_TRUE(fake.files.exists(u"C:\\R\\link"));
     }},
    {"reparse points inside are removed as entries, their targets untouched",
     [](FakeSystem& fake, auto&) {
       // A junction and a file symlink inside the root point outside it; each is removed as an
       // entry of its own while its target stays.
       fake.files.add_directories(u"C:\\R\\target");
       fake.files.add_file(u"C:\\R\\target\\keep.txt", "x");
       fake.files.add_junction(at(u"j"), u"C:\\R\\target");
       fake.files.add_symlink(at(u"s"), u"C:\\R\\target\\keep.txt", false);
       fake.files.add_directory(at(u"d"));
       fake.files.add_file(at(u"d\\f.txt"), "x");
     },
     // In the system's listing order (the fake's is alphabetical, as NTFS's is).
     {{u"d\\f.txt", D::removed}, {u"d", D::removed}, {u"j", D::removed}, {u"s", D::removed}},
     {},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_TRUE(fake.files.exists(u"C:\\R\\target\\keep.txt"));
       // Everything below the root is gone, the root itself kept.
       EXPECT_TRUE(fake.files.names_in(kRoot).empty());
     }},
    {"excluded names in other letter case are left without an entry",
     [](FakeSystem& fake, auto&) {
       // "UNINSTALL.EXE" matches the excluded "uninstall.exe" with case folded, but
       // "uninstall.exe.d" is another name and is retired; "Data" gets no entry because it
       // contains the excluded "data\keep", while its other child is removed.
       fake.files.add_file(at(u"UNINSTALL.EXE"), "u");
       fake.files.add_directory(at(u"uninstall.exe.d"));
       fake.files.add_file(at(u"uninstall.exe.d\\f"), "x");
       fake.files.add_directories(at(u"Data\\Keep"));
       fake.files.add_file(at(u"Data\\Keep\\x"), "x");
       fake.files.add_file(at(u"Data\\other.txt"), "x");
     },
     {{u"Data\\other.txt", D::removed},
      {u"uninstall.exe.d\\f", D::removed},
      {u"uninstall.exe.d", D::removed}},
     {},
     {u"uninstall.exe", u"data\\keep"},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_TRUE(fake.files.exists(at(u"UNINSTALL.EXE")));
       EXPECT_TRUE(fake.files.exists(at(u"Data\\Keep\\x")));
       EXPECT_FALSE(fake.files.exists(at(u"Data\\other.txt")));
     }},
    {"held files are retried until the budget is spent and scheduled where they stand",
     [](FakeSystem& fake, auto& held) {
       // Two files held by pids 7 and 8; each delete keeps failing until the budget is spent, then
       // each is scheduled where it stands.
       fake.files.add_file(at(u"held.txt"), "x");
       fake.files.add_file(at(u"held2.txt"), "x");
       hold_and_name(fake, held, at(u"held.txt"), 7);
       hold_and_name(fake, held, at(u"held2.txt"), 8);
     },
     {{u"held.txt", D::scheduled_for_restart}, {u"held2.txt", D::scheduled_for_restart}},
     {u"held.txt", u"held2.txt"},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport& report) {
       EXPECT_EQ(scheduled_sources(fake),
                 (std::vector<sys::Path>{verbatim_at(u"held.txt"), verbatim_at(u"held2.txt")}));
       // The first holder query is the only one.
       ASSERT_TRUE(report.holders.has_value());
       ASSERT_TRUE(report.holders->ok());
       EXPECT_EQ(report.holders->value(), (std::vector<fs::Holder>{{7, "holder-7.exe"}}));
       // The restart manager session is started once, for the first held file only.
       EXPECT_EQ(std::ranges::count(fake.restart_manager.calls(), std::string("start")), 1);
       // 100 + 100 + 50 ms for the first; the second gets one attempt.
       fs::TimeBudget slept{};
       for (auto sleep : fake.clock.sleeps()) slept += sleep;
       EXPECT_EQ(slept, 250ms);
     }},
    {"a delete failing with 5 moves the file into the trash and schedules it there",
     [](FakeSystem& fake, auto&) {
       // Access denied on the delete marks the file for a move into the trash; the first free
       // trash name is tree-4242-0.
       fake.files.add_file(at(u"locked.txt"), "x");
       fake.files.fail(FsOp::set_disposition, at(u"locked.txt"), sys::kErrorAccessDenied);
     },
     {{u"locked.txt", D::scheduled_for_restart}},
     {u"locked.txt"},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_EQ(scheduled_sources(fake), (std::vector<sys::Path>{kTrash + u"\\tree-4242-0"}));
       // The original name is gone because the file now sits in the trash.
       EXPECT_FALSE(fake.files.exists(at(u"locked.txt")));
     }},
    {"a delete failing with 1224 takes the next free trash name",
     [](FakeSystem& fake, auto&) {
       // The first trash name is already taken by an earlier file, so the move takes tree-4242-1
       // and leaves that earlier file's content unchanged.
       fake.files.add_file(kTrash + u"\\tree-4242-0", "earlier");
       fake.files.add_file(at(u"mapped.dll"), "x");
       fake.files.fail(FsOp::set_disposition, at(u"mapped.dll"), sys::kErrorUserMappedFile);
     },
     {{u"mapped.dll", D::scheduled_for_restart}},
     {u"mapped.dll"},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_EQ(scheduled_sources(fake), (std::vector<sys::Path>{kTrash + u"\\tree-4242-1"}));
       EXPECT_EQ(fake.files.contents(kTrash + u"\\tree-4242-0"), "earlier");
     }},
    {"with every trash name taken the file is scheduled where it stands",
     [](FakeSystem& fake, auto&) {
       // Every rename into the trash fails with "already exists", so each candidate name is tried
       // in turn before the file is scheduled at its own verbatim path.
       fake.files.add_file(at(u"locked.txt"), "x");
       fake.files.fail(FsOp::set_disposition, at(u"locked.txt"), sys::kErrorAccessDenied);
       fake.files.fail(FsOp::set_rename, at(u"locked.txt"), sys::kErrorAlreadyExists);
     },
     {{u"locked.txt", D::scheduled_for_restart}},
     {u"locked.txt"},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_EQ(scheduled_sources(fake), (std::vector<sys::Path>{verbatim_at(u"locked.txt")}));
       // 1000 trash names are tried, one rename each, before giving up on the trash.
       EXPECT_EQ(std::ranges::count_if(
                     fake.files.calls(),
                     [](const fake::FsCall& call) { return call.op == FsOp::set_rename; }),
                 1000);
     }},
    {"a folder with a child left in place stays in place",
     [](FakeSystem& fake, auto&) {
       // Invalid parameter is neither a held nor a trash case, so the file stays, and its folder,
       // no longer empty, stays too.
       fake.files.add_directory(at(u"d"));
       fake.files.add_file(at(u"d\\f"), "x");
       fake.files.fail(FsOp::set_disposition, at(u"d\\f"), sys::kErrorInvalidParameter);
     },
     {{u"d\\f", D::in_place}, {u"d", D::in_place}},
     {},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_TRUE(fake.files.exists(at(u"d\\f")));
       EXPECT_TRUE(fake.files.scheduled_moves().empty());
     }},
    {"a folder whose children were all scheduled is scheduled after them",
     [](FakeSystem& fake, auto& held) {
       // The folder is scheduled after its child, so at restart the child is deleted first and the
       // folder is empty when its turn comes.
       fake.files.add_directory(at(u"d"));
       fake.files.add_file(at(u"d\\f"), "x");
       hold_and_name(fake, held, at(u"d\\f"), 7);
     },
     {{u"d\\f", D::scheduled_for_restart}, {u"d", D::scheduled_for_restart}},
     {u"d\\f", u"d"},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_EQ(scheduled_sources(fake),
                 (std::vector<sys::Path>{verbatim_at(u"d\\f"), verbatim_at(u"d")}));
     }},
    // Held without delete sharing, as a shell whose current folder it is holds it: emptied, then
    // scheduled where it stands (a held folder cannot be renamed into the trash).
    {"a held folder is emptied and then scheduled",
     [](FakeSystem& fake, auto& held) {
       // Read and write sharing without delete sharing: the child can still be removed, but the
       // folder can only be scheduled where it stands.
       fake.files.add_directory(at(u"d"));
       fake.files.add_file(at(u"d\\f"), "x");
       held.push_back(fake.files.hold(at(u"d"), sys::kShareReadWrite));
     },
     {{u"d\\f", D::removed}, {u"d", D::scheduled_for_restart}},
     {u"d"},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_FALSE(fake.files.exists(at(u"d\\f")));
       EXPECT_EQ(scheduled_sources(fake), (std::vector<sys::Path>{verbatim_at(u"d")}));
     }},
    // Only a folder whose items are all on the restart list is scheduled itself.
    {"a held folder with a child left in place stays in place",
     [](FakeSystem& fake, auto& held) {
       fake.files.add_directory(at(u"d"));
       fake.files.add_file(at(u"d\\f"), "x");
       fake.files.fail(FsOp::set_disposition, at(u"d\\f"), sys::kErrorInvalidParameter);
       held.push_back(fake.files.hold(at(u"d"), sys::kShareReadWrite));
     },
     {{u"d\\f", D::in_place}, {u"d", D::in_place}},
     {},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       EXPECT_TRUE(fake.files.exists(at(u"d\\f")));
       EXPECT_TRUE(fake.files.scheduled_moves().empty());
     }},
    {"names the Win32 parser would reshape are retired as they stand",
     [](FakeSystem& fake, auto&) {
       // A decoy "x" beside "x.": a parsed path of the one would reach the other.
       for (const char16_t* name : {u"c.", u"lpt1.log", u"x", u"x.", u"odd"}) {
         // Entries are created by verbatim paths so that the fake stores the names exactly as
         // given, trailing dots and spaces included.
         if (sys::Path(name) == u"odd") {
           fake.files.add_directory(verbatim_at(name));
         } else {
           fake.files.add_file(verbatim_at(name), "x");
         }
       }
       for (const char16_t* name : {u"a.", u"b ", u"nul", u"con.txt"}) {
         fake.files.add_file(verbatim_at(u"odd\\" + sys::Path(name)), "x");
       }
     },
     {{u"c.", D::removed},
      {u"lpt1.log", D::removed},
      {u"odd\\a.", D::removed},
      {u"odd\\b ", D::removed},
      {u"odd\\con.txt", D::removed},
      {u"odd\\nul", D::removed},
      {u"odd", D::removed},
      {u"x", D::removed},
      {u"x.", D::removed}},
     {},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) {
       // All nine names, device names and names with a trailing dot or space included, were
       // removed without scheduling anything.
       EXPECT_TRUE(fake.files.names_in(kRoot).empty());
       EXPECT_TRUE(fake.files.scheduled_moves().empty());
     }},
    {"held entries with such names are scheduled by their verbatim paths",
     [](FakeSystem& fake, auto& held) {
       // Both files are held; only "a." has a named holder, keyed by its plain path, and the
       // report still finds pid 7 for it.
       for (const char16_t* name : {u"a.", u"nul"}) {
         fake.files.add_file(verbatim_at(name), "x");
         held.push_back(fake.files.hold(verbatim_at(name), sys::kShareRead));
       }
       fake.restart_manager.holders[at(u"a.")] = {7};
       fake.restart_manager.images[7] = u"C:\\Tools\\holder-7.exe";
     },
     {{u"a.", D::scheduled_for_restart}, {u"nul", D::scheduled_for_restart}},
     {u"a.", u"nul"},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport& report) {
       EXPECT_EQ(scheduled_sources(fake),
                 (std::vector<sys::Path>{verbatim_at(u"a."), verbatim_at(u"nul")}));
       ASSERT_TRUE(report.holders.has_value());
       ASSERT_TRUE(report.holders->ok());
       EXPECT_EQ(report.holders->value(), (std::vector<fs::Holder>{{7, "holder-7.exe"}}));
     }},
    // Each code by which an entry, or the folder or drive or share it was on, is gone.
    {"an entry gone between listing and open counts as removed",
     [](FakeSystem& fake, auto&) {
       // Each file's first open fails with one of the codes that mean it, its folder, its drive or
       // its share is gone; each counts as removed, not as a failure.
       const std::pair<const char16_t*, std::uint32_t> gone[] = {
           {u"gone2", sys::kErrorFileNotFound},
           {u"gone3", sys::kErrorPathNotFound},
           {u"gone4", sys::kErrorInvalidDrive},
           {u"gone5", sys::kErrorBadNetPath},
           {u"gone6", sys::kErrorBadNetName}};
       for (const auto& [name, code] : gone) {
         fake.files.add_file(at(name), "x");
         // The trailing 1 makes the failure hit only the first open.
         fake.files.fail(FsOp::create_file, at(name), code, 1);
       }
     },
     {{u"gone2", D::removed},
      {u"gone3", D::removed},
      {u"gone4", D::removed},
      {u"gone5", D::removed},
      {u"gone6", D::removed}}},
    {"a failed holder query is kept as its code; a failed scheduling as the first code",
     [](FakeSystem& fake, auto& held) {
       // The holder query fails with access denied, and scheduling the first held file fails with
       // invalid parameter; both files are then left in place.
       fake.files.add_file(at(u"held.txt"), "x");
       held.push_back(fake.files.hold(at(u"held.txt"), sys::kShareRead));
       fake.restart_manager.start_error = sys::kErrorAccessDenied;
       fake.files.fail(FsOp::move_file, at(u"held.txt"), sys::kErrorInvalidParameter);
       // A later scheduling that fails with another code does not replace the first.
       fake.files.add_file(at(u"held2.txt"), "x");
       held.push_back(fake.files.hold(at(u"held2.txt"), sys::kShareRead));
       fake.files.fail(FsOp::move_file, verbatim_at(u"held2.txt"), sys::kErrorAccessDenied);
     },
     {{u"held.txt", D::in_place}, {u"held2.txt", D::in_place}},
     {},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport& report) {
       // The holder result keeps the query's own code rather than standing empty.
       ASSERT_TRUE(report.holders.has_value());
       ASSERT_FALSE(report.holders->ok());
       EXPECT_EQ(report.holders->error(), sys::kErrorAccessDenied);
       // Invalid parameter from the first scheduling is kept even though the second failed with
       // access denied.
       EXPECT_EQ(report.schedule_error, sys::kErrorInvalidParameter);
     }},
    {"an identity that cannot be read leaves the entry alone",
     [](FakeSystem& fake, auto&) {
       // Reading the final path fails, so the entry's identity cannot be confirmed and it is
       // neither deleted, moved nor scheduled.
       fake.files.add_file(at(u"f"), "x");
       fake.files.fail(FsOp::final_path, at(u"f"), sys::kErrorAccessDenied);
     },
     {{u"f", D::in_place}},
     {},
     {},
     kRoot,
     [](FakeSystem& fake, const TreeReport&) { EXPECT_TRUE(fake.files.exists(at(u"f"))); }},
};

// Test names may hold only letters, digits and underscores, so cases are named case0, case1 and so
// on by index, not by their `what` text.
INSTANTIATE_TEST_SUITE_P(Trees, RetireTreeTable, ::testing::ValuesIn(kTrees),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace txn::tree
