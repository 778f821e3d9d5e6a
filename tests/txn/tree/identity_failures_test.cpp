// Identity failures in tree retirement never lead to a delete, a move into the trash or a restart
// scheduling, and a folder whose identity fails is not listed: it stays in place, and the walk
// ends there for it. The entries are swapped for others with the same name at the moment the
// retirement reopens them, as another process could.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/txn/fake/fake_system.h"
#include "tests/txn/fake/hooked_file_system.h"
#include "txn/sys/win32_error.h"
#include "txn/tree/retire_tree.h"

namespace txn::tree {
namespace {

using namespace std::chrono_literals;
using fake::FakeSystem;
using fake::FsOp;

const sys::Path kRoot = u"C:\\R\\root";
const sys::Path kTrash = u"C:\\R\\trash";

class IdentityFailures : public ::testing::Test {
 protected:
  IdentityFailures() : hooked(fake.files) {
    fake.files.add_directories(kRoot);
    fake.files.add_directory(kTrash);
  }

  // Puts a new entry where `path` was, the first time an open asks for `access`.
  void swap_on_open(const sys::Path& path, std::uint32_t access, bool folder) {
    hooked.before_open = [this, path, access, folder](const sys::Path& opened,
                                                      std::uint32_t asked) {
      // Entries are reopened by the verbatim form of their path.
      if (swapped || (opened != path && opened != u"\\\\?\\" + path) || asked != access) return;
      swapped = true;
      held.clear();
      ASSERT_TRUE(fake.files.move_file(path, kRoot + u"-aside", 0));
      if (folder) {
        fake.files.add_directory(path);
        fake.files.add_file(path + u"\\planted.txt", "planted");
      } else {
        fake.files.add_file(path, "planted");
      }
    };
  }

  TreeReport retire() {
    sys::System system = fake.system();
    sys::System hooked_system{.files = hooked,
                              .clock = system.clock,
                              .program = system.program,
                              .services = system.services,
                              .service_verifier = system.service_verifier,
                              .registry = system.registry,
                              .restart_manager = system.restart_manager,
                              .processes = system.processes,
                              .children = system.children};
    fs::TimeBudget budget = 100ms;
    return retire_tree(hooked_system, kRoot, {}, kTrash, budget);
  }

  // Nothing was deleted, moved into the trash or scheduled, and nothing below `folder` listed.
  void expect_untouched(const sys::Path& folder = {}) {
    for (const fake::FsCall& call : fake.files.calls()) {
      EXPECT_NE(call.op, FsOp::set_disposition);
      EXPECT_NE(call.op, FsOp::set_rename);
      if (!folder.empty()) {
        EXPECT_FALSE(call.op == FsOp::list_directory && call.path == folder);
      }
    }
    EXPECT_TRUE(fake.files.scheduled_moves().empty());
    EXPECT_EQ(fake.files.open_handles(), held.size());
  }

  FakeSystem fake;
  fake::HookedFileSystem hooked;
  std::vector<sys::FileHandle> held;
  bool swapped = false;
};

TEST_F(IdentityFailures, AFileReplacedBeforeItsDeleteOpenStaysInPlace) {
  fake.files.add_file(kRoot + u"\\f.txt", "original");
  swap_on_open(kRoot + u"\\f.txt", sys::kDelete | sys::kSynchronize | sys::kFileReadAttributes,
               false);
  const TreeReport report = retire();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(report.entries, (std::vector<TreeEntry>{{u"f.txt", EntryDisposition::in_place}}));
  EXPECT_EQ(fake.files.contents(kRoot + u"\\f.txt"), "planted");
  expect_untouched();
}

TEST_F(IdentityFailures, AFolderReplacedBeforeItsDeleteOpenIsNeitherListedNorDeleted) {
  fake.files.add_directory(kRoot + u"\\d");
  swap_on_open(kRoot + u"\\d",
               sys::kDelete | sys::kSynchronize | sys::kFileReadAttributes | sys::kFileReadData,
               true);
  const TreeReport report = retire();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(report.entries, (std::vector<TreeEntry>{{u"d", EntryDisposition::in_place}}));
  EXPECT_TRUE(fake.files.exists(kRoot + u"\\d\\planted.txt"));
  expect_untouched(kRoot + u"\\d");
}

TEST_F(IdentityFailures, AHeldFolderReplacedBeforeItsIdentityOpenIsNeitherListedNorScheduled) {
  fake.files.add_directory(kRoot + u"\\d");
  held.push_back(fake.files.hold(kRoot + u"\\d", sys::kShareRead));
  swap_on_open(kRoot + u"\\d", sys::kFileReadAttributes | sys::kFileReadData, true);
  const TreeReport report = retire();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(report.entries, (std::vector<TreeEntry>{{u"d", EntryDisposition::in_place}}));
  EXPECT_TRUE(fake.files.exists(kRoot + u"\\d\\planted.txt"));
  expect_untouched(kRoot + u"\\d");
}

}  // namespace
}  // namespace txn::tree
