// A real tree retired in a throw-away folder under Wine: nested folders, hard links and an
// excluded name; a file held open without delete sharing is scheduled for deletion at restart
// where it stands, and the system's pending renames show it. Wine's Restart Manager names no
// holders, so the report's holder query succeeds empty here. Names the Win32 parser would reshape
// ("a.", "b ", "nul", "con.txt") are retired as they stand, by a tree retirement and by the
// clean-up of a finished stage's working folders.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "tests/txn/fs/win/scratch_folder.h"
#include "tests/txn/support/scratch_registry.h"
#include "txn/engine/finish_run.h"
#include "txn/engine/path_compare.h"
#include "txn/registry/pending_renames.h"
#include "txn/sys/win/win_system.h"
#include "txn/tree/retire_tree.h"

namespace txn::tree {

// Must sit in txn::tree itself, not in the unnamed namespace below, because gtest finds PrintTo
// through argument-dependent lookup, which searches only TreeEntry's own namespace. A failed
// EXPECT_EQ then prints each entry as the relative path, cut to one byte per UTF-16 unit, followed
// by "=" and the disposition's integer value.
void PrintTo(const TreeEntry& entry, std::ostream* out) {
  *out << std::string(entry.rel.begin(), entry.rel.end()) << "="
       << static_cast<int>(entry.disposition);
}

namespace {

using namespace std::chrono_literals;
using txn::test::ScratchFolder;
using txn::test::wide;

// Any path whose attributes cannot be read counts as absent, whatever the reason the query failed.
bool exists(const std::u16string& path) {
  return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// CREATE_NEW fails on an existing name, so each call needs a fresh path. The four bytes keep the
// file from being empty.
void make_file(const std::u16string& path) {
  HANDLE file =
      ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // An ASSERT in a void helper returns only from the helper; the calling test runs on.
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(file, "data", 4, &written, nullptr);
  ::CloseHandle(file);
}

// Each test gets its own scratch folder, with a root to retire and a trash folder passed to
// retire_tree.
class RetireTreeE2e : public ::testing::Test {
 protected:
  RetireTreeE2e() {
    ::CreateDirectoryW(wide(root).c_str(), nullptr);
    ::CreateDirectoryW(wide(trash).c_str(), nullptr);
  }
  // Drops the pending-rename entries tied to the scratch path, so a restart deletion scheduled by
  // a test does not outlive it.
  ~RetireTreeE2e() override { test_support::drop_pending_renames_with(scratch.path()); }

  sys::WinSystem win;
  // Members are built in declaration order, so win must come before system, and scratch before
  // root and trash, which are derived from it.
  sys::System system = win.system();
  ScratchFolder scratch{L"tree"};
  const std::u16string root = scratch / L"root";
  const std::u16string trash = scratch / L"trash";
};

TEST_F(RetireTreeE2e, ARealTreeIsRetiredChildrenFirstAndExcludedNamesStay) {
  ::CreateDirectoryW(wide(root + u"\\bin").c_str(), nullptr);
  ::CreateDirectoryW(wide(root + u"\\bin\\deep").c_str(), nullptr);
  make_file(root + u"\\bin\\deep\\a.dll");
  make_file(root + u"\\bin\\b.exe");
  // The hard link shares b.exe's data but is a name of its own, so it is retired and reported
  // separately from bin\b.exe.
  ASSERT_TRUE(::CreateHardLinkW(wide(root + u"\\link.exe").c_str(),
                                wide(root + u"\\bin\\b.exe").c_str(), nullptr));
  make_file(root + u"\\UNINSTALL.EXE");

  // The exclusion is lower case while the file on disk is upper case, so the match ignores case.
  const std::vector<sys::Path> excluded = {u"uninstall.exe"};
  // The budget is passed by reference and used up by retire_tree, as the held-file test shows.
  fs::TimeBudget budget = 2s;
  const TreeReport report = retire_tree(system, root, excluded, trash, budget);

  std::vector<TreeEntry> expected = {{u"bin\\b.exe", EntryDisposition::removed},
                                     {u"bin\\deep\\a.dll", EntryDisposition::removed},
                                     {u"bin\\deep", EntryDisposition::removed},
                                     {u"bin", EntryDisposition::removed},
                                     {u"link.exe", EntryDisposition::removed}};
  // A sorted copy compares the contents without depending on order; the order itself is checked
  // below on report.entries.
  std::vector<TreeEntry> entries = report.entries;
  std::ranges::sort(entries, {}, &TreeEntry::rel);
  std::ranges::sort(expected, {}, &TreeEntry::rel);
  EXPECT_EQ(entries, expected);
  // Children are settled before their folder.
  const auto position = [&](std::u16string_view rel) {
    // The index of an entry in the report's own order; a missing name yields the vector's size.
    return std::ranges::find(report.entries, rel, &TreeEntry::rel) - report.entries.begin();
  };
  EXPECT_LT(position(u"bin\\deep\\a.dll"), position(u"bin\\deep"));
  EXPECT_LT(position(u"bin\\deep"), position(u"bin"));
  EXPECT_TRUE(report.scheduled.empty());
  // The root is not among the entries and stays, still holding the excluded file.
  EXPECT_TRUE(exists(root));
  EXPECT_TRUE(exists(root + u"\\UNINSTALL.EXE"));
  EXPECT_FALSE(exists(root + u"\\bin"));
  EXPECT_FALSE(exists(root + u"\\link.exe"));
}

TEST_F(RetireTreeE2e, AHeldFileIsScheduledForRestartWhereItStands) {
  const std::u16string held_path = root + u"\\held.txt";
  make_file(held_path);
  make_file(root + u"\\free.txt");
  // The handle shares reading only, not deletion, so the file cannot be removed while it stays
  // open.
  HANDLE held = ::CreateFileW(wide(held_path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  fs::TimeBudget budget = 300ms;
  const TreeReport report = retire_tree(system, root, {}, trash, budget);
  ::CloseHandle(held);

  // The held file used up the whole 300 ms before it was scheduled.
  EXPECT_EQ(budget, fs::TimeBudget::zero());
  std::vector<TreeEntry> entries = report.entries;
  std::ranges::sort(entries, {}, &TreeEntry::rel);
  EXPECT_EQ(entries,
            (std::vector<TreeEntry>{{u"free.txt", EntryDisposition::removed},
                                    {u"held.txt", EntryDisposition::scheduled_for_restart}}));
  EXPECT_EQ(report.scheduled, (std::vector<sys::Path>{u"held.txt"}));
  EXPECT_FALSE(report.schedule_error.has_value());
  ASSERT_TRUE(report.holders.has_value());
  ASSERT_TRUE(report.holders->ok()) << report.holders->error();
  EXPECT_TRUE(report.holders->value().empty());  // Wine's Restart Manager names nobody

  // An entry whose target is empty deletes its source at restart. A match needs that empty target
  // and a source that path_is_under places at or below held_path.
  auto pending = registry::pending_file_renames(system.registry);
  ASSERT_TRUE(pending) << pending.error().to_string();
  bool found = false;
  for (const registry::PendingRename& pair : *pending) {
    if (engine::path_is_under(pair.source, held_path) && pair.target.empty()) found = true;
  }
  EXPECT_TRUE(found);
}

// The verbatim form of a path: the only one that reaches such names.
std::u16string verbatim(const std::u16string& path) {
  return u"\\\\?\\" + path;
}

// Makes, below the folder, the names an archive tool or a script can leave: a trailing "." or
// " ", device names, in a folder whose own name ends in ". ".
void make_reshaped_names(const std::u16string& folder) {
  // The folder "odd. " must exist before the two names inside it can be made.
  ASSERT_TRUE(::CreateDirectoryW(wide(verbatim(folder + u"\\odd. ")).c_str(), nullptr));
  for (const char16_t* name :
       {u"a.", u"b ", u"nul", u"con.txt", u"lpt1.log", u"odd. \\c.", u"odd. \\aux"}) {
    make_file(verbatim(folder + u"\\" + name));
  }
}

TEST_F(RetireTreeE2e, NamesTheWin32ParserWouldReshapeAreRetiredAsTheyStand) {
  make_reshaped_names(root);
  fs::TimeBudget budget = 2s;
  const TreeReport report = retire_tree(system, root, {}, trash, budget);

  std::vector<TreeEntry> entries = report.entries;
  std::ranges::sort(entries, {}, &TreeEntry::rel);
  EXPECT_EQ(entries, (std::vector<TreeEntry>{{u"a.", EntryDisposition::removed},
                                             {u"b ", EntryDisposition::removed},
                                             {u"con.txt", EntryDisposition::removed},
                                             {u"lpt1.log", EntryDisposition::removed},
                                             {u"nul", EntryDisposition::removed},
                                             {u"odd. ", EntryDisposition::removed},
                                             {u"odd. \\aux", EntryDisposition::removed},
                                             {u"odd. \\c.", EntryDisposition::removed}}));
  EXPECT_TRUE(report.scheduled.empty());
  EXPECT_TRUE(exists(root));
  // Each check goes through verbatim: a plain root\a. would be reshaped to root\a and read as
  // missing whether or not a. was still there.
  for (const char16_t* name : {u"a.", u"b ", u"nul", u"con.txt", u"lpt1.log", u"odd. "}) {
    EXPECT_FALSE(exists(verbatim(root + u"\\" + name)));
  }
}

TEST_F(RetireTreeE2e, TheStageCleanUpRemovesWorkingFoldersHoldingSuchNames) {
  engine::RunContext context;
  context.root = root;
  // Both the stage folder and its working folders sit inside the scratch folder, so the fixture's
  // clean-up also covers them.
  context.stage = scratch / L".Zelvor-upgrade-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(::CreateDirectoryW(wide(context.stage).c_str(), nullptr));
  make_file(context.stage + u"\\zelvor-service-install.exe");
  for (const char16_t* name : {u"payload", u"rollback", u"trash"}) {
    const std::u16string folder = context.stage + u"\\" + name;
    ASSERT_TRUE(::CreateDirectoryW(wide(folder).c_str(), nullptr));
    make_reshaped_names(folder);
  }

  // No journal and none in memory: a run that never began cleans up.
  (void)engine::finish_run(system, {}, context, std::nullopt, true);

  // All three working folders are gone, including every reshaped name inside them.
  for (const char16_t* name : {u"payload", u"rollback", u"trash"}) {
    EXPECT_FALSE(exists(context.stage + u"\\" + name));
  }
  // The loose file in the stage stays, so the clean-up touches only the working folders.
  EXPECT_TRUE(exists(context.stage + u"\\zelvor-service-install.exe"));
}

TEST_F(RetireTreeE2e, ARootThatIsMissingOrAFileIsLeftAlone) {
  fs::TimeBudget budget = 1s;
  const TreeReport missing = retire_tree(system, scratch / L"missing", {}, trash, budget);
  EXPECT_EQ(missing.entries, (std::vector<TreeEntry>{{u".", EntryDisposition::in_place}}));
  make_file(scratch / L"file");
  // The budget left over from the call on the missing root is reused here.
  const TreeReport file = retire_tree(system, scratch / L"file", {}, trash, budget);
  EXPECT_EQ(file.entries, (std::vector<TreeEntry>{{u".", EntryDisposition::in_place}}));
  EXPECT_TRUE(exists(scratch / L"file"));
}

}  // namespace
}  // namespace txn::tree
