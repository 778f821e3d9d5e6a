/*
 * Tests walk_trusted_path against an in-memory file system. The walk takes the file system as an
 * argument, opens each component from the drive root down, asks for file facts and security
 * through each handle, judges them with the entry and file rules, and returns the chain of open
 * handles or one packed refusal. FakeSystem records every path opened and counts live handles
 * through a shared counter, so the tests can check the order of opens and that a refusal leaves
 * nothing open.
 */
#include "managed_v3/identity/trusted_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "security_bytes.h"

namespace managed_v3::identity {
namespace {

using namespace test_bytes;

// One entry of the fake file system, as the walk sees it.
struct Node {
  // Set, either makes open or information fail with that code; facts default to a folder with one
  // link.
  std::optional<std::uint32_t> open_error;
  std::optional<std::uint32_t> information_error;
  FileFacts facts{0x10, 1};
  // A nonzero status is the security query's failure, reported ahead of a missing DACL or owner.
  std::uint32_t security_status = 0;
  bool has_dacl = true;
  // The defaults pass: owned by LocalSystem, with full control for LocalSystem and read and
  // execute for Everyone.
  std::optional<Bytes> owner = kLocalSystem;
  std::vector<Bytes> entries = {allow(0x1F01FF, kLocalSystem), allow(0x1200A9, kEveryone)};
  std::optional<std::uint32_t> entry_error;  // GetAce failing for every entry
};

struct FakeSystem {
  // A handle that counts itself open until dropped.
  class Handle {
   public:
    // Each live handle adds one to the shared counter and its destructor takes one away.
    Handle(std::u16string path, std::shared_ptr<int> open) : path_(std::move(path)), open_(open) {
      ++*open_;
    }
    // The source is left without a counter, so only the moved-to handle decrements and a handle
    // moved into the chain is counted once.
    Handle(Handle&& other) noexcept
        : path_(std::move(other.path_)), open_(std::move(other.open_)) {}
    // Any reassignment of a handle would fail to compile.
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
      if (open_) --*open_;
    }
    const std::u16string& path() const { return path_; }

   private:
    std::u16string path_;
    std::shared_ptr<int> open_;
  };

  // Reads straight from the node in the map, so changes made before the walk are what the walk
  // sees.
  struct Security {
    const Node* node;
    std::uint32_t status() const { return node->security_status; }
    bool has_dacl() const { return node->has_dacl; }
    // A missing owner is reported as nullopt, which the walk refuses as untrusted_owner.
    std::optional<std::span<const std::uint8_t>> owner() const {
      if (!node->owner) return std::nullopt;
      return std::span<const std::uint8_t>(*node->owner);
    }
    std::uint32_t entry_count() const { return static_cast<std::uint32_t>(node->entries.size()); }
    // With entry_error set every index fails with it; otherwise an index past the list throws from
    // at().
    common::Result<std::span<const std::uint8_t>, std::uint32_t> entry(std::uint32_t i) const {
      if (node->entry_error) return common::fail(*node->entry_error);
      return std::span<const std::uint8_t>(node->entries.at(i));
    }
  };
  // Carries no data: is_trusted ignores it and compares bytes directly.
  struct Sids {};

  // Keys are the exact rebuilt paths the walk opens, such as "C:\a\b".
  std::map<std::u16string, Node> nodes;
  // Set, it makes trusted_sids fail with that code.
  std::optional<std::uint32_t> sid_error;
  // Each path is recorded before its open can fail, so refused opens are listed too.
  std::vector<std::u16string> opened;
  // Shared with every handle, so the count survives handles moving into the returned chain.
  std::shared_ptr<int> open_handles = std::make_shared<int>(0);

  common::Result<Handle, std::uint32_t> open(const std::u16string& path) {
    opened.push_back(path);
    auto it = nodes.find(path);
    // A path not in the map fails to open with code 2.
    if (it == nodes.end()) return common::fail(std::uint32_t{2});
    if (it->second.open_error) return common::fail(*it->second.open_error);
    return Handle(path, open_handles);
  }
  // Looks up by the handle's path; at() throws for a path this system does not hold.
  common::Result<FileFacts, std::uint32_t> information(const Handle& h) {
    const Node& node = nodes.at(h.path());
    if (node.information_error) return common::fail(*node.information_error);
    return node.facts;
  }
  Security security(const Handle& h) { return Security{&nodes.at(h.path())}; }
  common::Result<Sids, std::uint32_t> trusted_sids() {
    if (sid_error) return common::fail(*sid_error);
    return Sids{};
  }
  // The same three-SID byte comparison as the entry rules test.
  bool is_trusted(const Sids&, std::span<const std::uint8_t> s) {
    const Bytes b(s.begin(), s.end());
    return b == kLocalSystem || b == kAdministrators || b == kTrustedInstaller;
  }
};

// C:\, C:\a, C:\a\b (folders) and C:\a\b\f (a file), all trusted.
FakeSystem trusted_tree() {
  // Built from default nodes, so each case changes one field of one node.
  FakeSystem fs;
  fs.nodes[u"C:\\"] = Node{};
  fs.nodes[u"C:\\a"] = Node{};
  fs.nodes[u"C:\\a\\b"] = Node{};
  Node file;
  file.facts = {0x20, 1};
  fs.nodes[u"C:\\a\\b\\f"] = file;
  return fs;
}

// Also checks that no handle stayed open, and returns 0xFFFFFFFF on an unexpected success so the
// caller's comparison fails too.
std::uint32_t refusal(FakeSystem& fs, std::u16string_view path) {
  auto chain = walk_trusted_path(fs, path);
  EXPECT_FALSE(chain.ok());
  EXPECT_EQ(*fs.open_handles, 0) << "every handle is closed on a refusal";
  return chain.ok() ? 0xFFFFFFFF : chain.error().value();
}

TEST(TrustedWalk, OpensEveryComponentFromTheRootDown) {
  auto fs = trusted_tree();
  {
    auto chain = walk_trusted_path(fs, u"C:\\a\\b\\f");
    ASSERT_TRUE(chain.ok());
    ASSERT_EQ(chain->size(), 4u);
    EXPECT_EQ((*chain)[0].path(), u"C:\\");
    EXPECT_EQ((*chain)[3].path(), u"C:\\a\\b\\f");
    // Inside the block the four handles are alive; leaving it destroys the chain and the count
    // returns to 0.
    EXPECT_EQ(*fs.open_handles, 4) << "the chain holds every handle open";
  }
  EXPECT_EQ(*fs.open_handles, 0);
  // One open per component, strictly from the root down.
  EXPECT_EQ(fs.opened,
            (std::vector<std::u16string>{u"C:\\", u"C:\\a", u"C:\\a\\b", u"C:\\a\\b\\f"}));
}

// "C:\" splits into the root alone, so only the root is opened and judged.
TEST(TrustedWalk, DriveRootAloneIsAChainOfOne) {
  auto fs = trusted_tree();
  auto chain = walk_trusted_path(fs, u"C:\\");
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->size(), 1u);
}

TEST(TrustedWalk, SeparatorsAreNormalised) {
  auto fs = trusted_tree();
  auto chain = walk_trusted_path(fs, u"C:\\a//b\\");
  ASSERT_TRUE(chain.ok());
  // Trailing and doubled separators are dropped, so the last open is the rebuilt "C:\a\b".
  EXPECT_EQ(fs.opened.back(), u"C:\\a\\b");
}

// Path-shape refusals come before any open; a name refusal comes when the walk reaches that
// component, after those above it were opened and judged.
TEST(TrustedWalk, RefusesBeforeOpeningWhatTheRulesForbid) {
  {
    auto fs = trusted_tree();
    // Not absolute at position path: every field 0.
    EXPECT_EQ(refusal(fs, u"a\\b"), 0x00000000u);
    EXPECT_TRUE(fs.opened.empty());
  }
  {
    auto fs = trusted_tree();
    // no_drive_prefix is kind 1, hence 0x00010000.
    EXPECT_EQ(refusal(fs, u"\\\\server\\share\\a"), 0x00010000u);
    EXPECT_TRUE(fs.opened.empty());
  }
  {
    // The components before ".." are opened and checked first.
    auto fs = trusted_tree();
    EXPECT_EQ(refusal(fs, u"C:\\a\\..\\b"), 0x02020000u);
    EXPECT_EQ(fs.opened, (std::vector<std::u16string>{u"C:\\", u"C:\\a"}));
  }
  {
    auto fs = trusted_tree();
    // "f." ends in a dot, so the last component is refused (0x03020000) after the three folders
    // above it, and f. itself is never opened.
    EXPECT_EQ(refusal(fs, u"C:\\a\\b\\f."), 0x03020000u);
    EXPECT_EQ(fs.opened.size(), 3u);
  }
}

TEST(TrustedWalk, ReportsWhereAndWhyAComponentFails) {
  struct Case {
    std::string name;
    std::u16string node;
    std::function<void(Node&)> change;
    std::uint32_t value;
  };
  const std::vector<Case> cases = {
      {"sharing violation on the second folder", u"C:\\a\\b", [](Node& n) { n.open_error = 32; },
       0x02050020},
      {"open error too large for the detail", u"C:\\a\\b\\f",
       [](Node& n) { n.open_error = 0x12345678; }, 0x03050000},
      {"information fails", u"C:\\a", [](Node& n) { n.information_error = 6; }, 0x02060006},
      {"junction on the root", u"C:\\",
       [](Node& n) {
         // A reparse point at the root: position 1, kind 7.
         n.facts = {0x410, 1};
       },
       0x01070000},
      {"junction on a folder", u"C:\\a",
       [](Node& n) {
         n.facts = {0x410, 1};
       },
       0x02070000},
      {"file before the last", u"C:\\a\\b",
       [](Node& n) {
         // A file where a folder must be: not_a_folder, kind 8, at the intermediate position.
         n.facts = {0x20, 1};
       },
       0x02080000},
      {"second hard link", u"C:\\a\\b\\f",
       [](Node& n) {
         // Two links on the last file: link_count, kind 9, no detail.
         n.facts = {0x20, 2};
       },
       0x03090000},
      {"security query fails", u"C:\\a", [](Node& n) { n.security_status = 5; }, 0x020A0005},
      {"null DACL", u"C:\\a", [](Node& n) { n.has_dacl = false; }, 0x020C0000},
      {"no owner", u"C:\\a", [](Node& n) { n.owner.reset(); }, 0x020D0000},
      // A failed query returns neither: its result is reported, and then the missing DACL.
      {"security query fails without DACL or owner", u"C:\\a",
       [](Node& n) {
         // The status 5 becomes the detail of security_query_failed, and the missing DACL and
         // owner go unreported.
         n.security_status = 5;
         n.has_dacl = false;
         n.owner.reset();
       },
       0x020A0005},
      {"null DACL and no owner", u"C:\\a",
       [](Node& n) {
         // With neither, the null DACL (kind 12) is reported ahead of the owner (kind 13).
         n.has_dacl = false;
         n.owner.reset();
       },
       0x020C0000},
      {"folder owned by a user", u"C:\\a",
       [](Node& n) {
         // An owner outside the trusted three is refused as untrusted_owner.
         n.owner = sid(5, {21, 1, 2, 3, 1001});
       },
       0x020D0000},
      {"root owned by a user", u"C:\\", [](Node& n) { n.owner = kUsers; }, 0x010D0000},
      {"entry cannot be read", u"C:\\a", [](Node& n) { n.entry_error = 1344; }, 0x020E0540},
      {"short allow entry", u"C:\\a\\b\\f",
       [](Node& n) {
         // Too short to hold its SID; unlike a failed entry read, this unreadable_entry carries no
         // detail.
         Bytes e = allow(0x1200A9, kUsers);
         e.resize(12);
         put_u16(e, 2, 12);
         n.entries.push_back(e);
       },
       0x030E0000},
      {"users may add files to a folder", u"C:\\a",
       [](Node& n) { n.entries.push_back(allow(0x2, kUsers)); }, 0x020F0000},
      {"unknown entry type", u"C:\\a\\b\\f",
       [](Node& n) { n.entries.push_back(ace(4, 0, 0x1, kUsers)); }, 0x030F0000},
  };
  for (const auto& c : cases) {
    // A fresh tree each time, so no change carries over to the next case.
    auto fs = trusted_tree();
    c.change(fs.nodes.at(c.node));
    EXPECT_EQ(refusal(fs, u"C:\\a\\b\\f"), c.value) << c.name;
  }
}

// Each change here still passes: root-only rights on the root, an inherit-only entry, a deny
// entry, an empty DACL, Administrators or TrustedInstaller as owner, and a folder with several
// links in the last position.
TEST(TrustedWalk, AcceptsWhatTheRulesAllow) {
  struct Case {
    std::string name;
    std::u16string node;
    std::function<void(Node&)> change;
  };
  // The root mask lacks 0x6, so users adding files and folders there is accepted.
  const std::vector<Case> cases = {
      {"users may add files to the root", u"C:\\",
       [](Node& n) { n.entries.push_back(allow(0x6, kUsers)); }},
      {"inherit-only creator owner", u"C:\\a",
       [](Node& n) { n.entries.push_back(allow(0x1F01FF, kCreatorOwner, 0x0B)); }},
      {"deny for anyone", u"C:\\a\\b",
       [](Node& n) { n.entries.push_back(deny(0xFFFFFFFF, kUsers)); }},
      {"empty DACL", u"C:\\a", [](Node& n) { n.entries.clear(); }},
      {"administrators own it", u"C:\\a", [](Node& n) { n.owner = kAdministrators; }},
      {"trusted installer owns it", u"C:\\a\\b\\f", [](Node& n) { n.owner = kTrustedInstaller; }},
      {"last component is a folder with links", u"C:\\a\\b\\f",
       [](Node& n) {
         // Link counts matter only for files, so a last component that is a folder with 4 links
         // passes.
         n.facts = {0x10, 4};
       }},
  };
  for (const auto& c : cases) {
    auto fs = trusted_tree();
    c.change(fs.nodes.at(c.node));
    auto chain = walk_trusted_path(fs, u"C:\\a\\b\\f");
    EXPECT_TRUE(chain.ok()) << c.name << ": " << std::hex
                            << (chain.ok() ? 0 : chain.error().value());
  }
}

// With both failing, the root reports trusted_sid_failed (kind 11) with detail 8, giving
// 0x010B0008, rather than the query status 5.
TEST(TrustedWalk, TrustedSidFailureComesBeforeTheQueryResult) {
  auto fs = trusted_tree();
  fs.sid_error = 8;
  fs.nodes.at(u"C:\\").security_status = 5;
  EXPECT_EQ(refusal(fs, u"C:\\a"), 0x010B0008u);
}

}  // namespace
}  // namespace managed_v3::identity
