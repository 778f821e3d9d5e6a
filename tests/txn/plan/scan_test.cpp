// Scanning trees into scan maps over the fake file system: kinds and ids, names that are not
// safe relative paths, names that collide when case is folded, reparse points never entered, the
// service-owned folders left out, and identity failures.

#include "txn/plan/scan.h"

#include <gtest/gtest.h>

#include "tests/common/checked.h"
#include "tests/txn/fake/fake_system.h"
#include "tests/txn/fake/hooked_file_system.h"
#include "txn/engine/service_data_dirs.h"
#include "txn/fs/errors.h"
#include "txn/plan/orderings.h"
#include "txn/sys/win32_error.h"

namespace txn::plan {
namespace {

using fake::FsOp;
using Kind = fs::EntryKind;

const sys::Path kBase = u"C:\\Stage\\payload";

class ScanTest : public ::testing::Test {
 protected:
  ScanTest() { files.add_directories(kBase); }
  sys::Path at(std::u16string_view rel) { return kBase + u'\\' + sys::Path(rel); }
  fake::FakeFileSystem files;
};

TEST_F(ScanTest, RecordsEveryEntryWithItsKindAndIdAndNeverEntersAReparsePoint) {
  const auto bin = files.add_directory(at(u"bin"));
  const auto exe = files.add_file(at(u"bin\\zelvor-service.exe"), "x");
  files.add_directories(u"C:\\Elsewhere");
  files.add_file(u"C:\\Elsewhere\\secret.txt", "s");
  const auto link = files.add_junction(at(u"link"), u"C:\\Elsewhere");
  const auto top = files.add_file(at(u"uninstall.exe"), "u");

  auto map = scan_payload_root(files, kBase);
  ASSERT_TRUE(map) << map.error().to_string();
  EXPECT_EQ(*map, (ScanMap{{"bin", {Kind::directory, bin}},
                           {"bin\\zelvor-service.exe", {Kind::file, exe}},
                           {"link", {Kind::reparse, link}},
                           {"uninstall.exe", {Kind::file, top}}}));
  EXPECT_EQ(files.open_handles(), 0u);
}

TEST_F(ScanTest, LeavesExcludedFoldersOutWithEverythingBelowThem) {
  files.add_directories(at(u"Service-Logs\\old"));
  files.add_file(at(u"Service-Logs\\lifecycle-v3.log"), "x");
  files.add_directory(at(u"service-logsx"));
  const auto names = engine::service_data_dirs();
  ASSERT_TRUE(names);
  ScanMap map;
  ASSERT_TRUE(scan_payload(files, kBase, "", map, *names));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("service-logsx"));
  // And the apply learns how the disk spells the service folders it has.
  const auto root = scan_payload_root(files, kBase);
  ASSERT_TRUE(root);
  EXPECT_EQ(lookup_ignore_case(*names, *root), (std::vector<std::string>{"Service-Logs"}));
}

TEST_F(ScanTest, RefusesUnsafeAndCollidingNames) {
  struct Case {
    const char* what;
    std::vector<sys::Path> names;
    const char* text;
  };
  const Case cases[] = {
      {"a tilde, as in a short name", {u"PROGRA~1"}, "unsafe name"},
      {"a device name", {u"aux.txt"}, "unsafe name"},
      {"not valid UTF-16", {sys::Path(u"a") + char16_t(0xD800)}, "unsafe name"},
      {"two names equal when case is folded", {u"Readme.txt", u"README.TXT"}, "duplicate name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::FakeFileSystem tree;
    tree.add_directories(kBase);
    fake::HookedFileSystem hooked(tree);
    // Names the fake cannot hold, or holds once, are listed as a real folder could list them.
    hooked.after_list = [&](const sys::Path& path, std::vector<sys::ListItem>& items) {
      if (path != kBase) return;
      items.clear();
      for (const sys::Path& name : c.names) items.emplace_back(name);
    };
    if (c.names.size() > 1) tree.add_file(kBase + u"\\" + c.names.front(), "x");
    auto map = scan_payload_root(hooked, kBase);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().text, c.text);
    EXPECT_EQ(map.error().kind, common::IoErrorKind::invalid_data);
    EXPECT_EQ(tree.open_handles(), 0u);
  }
}

TEST_F(ScanTest, TheFirstFailureEndsTheScan) {
  files.add_file(at(u"a.txt"), "x");
  files.fail(FsOp::list_item, kBase, sys::kErrorAccessDenied);
  auto unreadable = scan_payload_root(files, kBase);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(sys::win32_code(unreadable.error()), sys::kErrorAccessDenied);

  files.clear_failures();
  files.fail(FsOp::final_path, at(u"a.txt"), sys::kErrorAccessDenied);
  auto unproven = scan_payload_root(files, kBase);
  ASSERT_FALSE(unproven);
  EXPECT_EQ(sys::win32_code(unproven.error()), sys::kErrorAccessDenied);

  // A payload folder that is itself a junction is refused: it is not the folder at its path.
  files.clear_failures();
  files.add_junction(u"C:\\Stage\\link", kBase);
  auto redirected = scan_payload_root(files, u"C:\\Stage\\link");
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(fs::is_foreign_identity(redirected.error()));
  EXPECT_EQ(files.open_handles(), 0u);
}

}  // namespace
}  // namespace txn::plan
