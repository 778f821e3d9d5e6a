/*
 * Tests how a path is cut into checkable parts and how a refusal is packed into one 32-bit value.
 * split_trusted_path refuses anything but an absolute drive-letter path and otherwise yields a
 * prefix and a list of root, name and parent components, each tagged with its position;
 * check_component_name judges one component, and append_component rebuilds the path from them.
 * TrustFailure::make packs position, kind and an error detail. The drive-letter and client-path
 * helpers are text rules tested alongside.
 */
#include "managed_v3/identity/trusted_path_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "managed_v3/identity/trust_failure.h"

namespace managed_v3::identity {
namespace {

// ASCII units are kept and every other unit becomes '?', so messages for surrogate cases stay
// printable.
std::string narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Position fills the top byte, kind the next and the detail the low 16 bits: intermediate is 2 and
// open_failed 5, so detail 32 gives 0x02050020; path is 0, drive_root 1 and last 3, and an omitted
// detail is 0.
TEST(TrustFailure, PacksPositionKindAndDetail) {
  struct Case {
    TrustFailure failure;
    std::uint32_t value;
  };
  // 0xFFFF is the largest detail kept whole.
  const Case cases[] = {
      {TrustFailure::make(TrustPosition::intermediate, TrustKind::open_failed, 32), 0x02050020},
      {TrustFailure::make(TrustPosition::path, TrustKind::not_absolute), 0x00000000},
      {TrustFailure::make(TrustPosition::path, TrustKind::no_drive_prefix), 0x00010000},
      {TrustFailure::make(TrustPosition::last, TrustKind::forbidden_name), 0x03020000},
      {TrustFailure::make(TrustPosition::drive_root, TrustKind::untrusted_owner), 0x010D0000},
      {TrustFailure::make(TrustPosition::last, TrustKind::link_count), 0x03090000},
      {TrustFailure::make(TrustPosition::last, TrustKind::write_access), 0x030F0000},
      {TrustFailure::make(TrustPosition::last, TrustKind::unreadable_entry, 0xFFFF), 0x030EFFFF},
      // Codes that do not fit 16 bits leave the detail 0.
      {TrustFailure::make(TrustPosition::last, TrustKind::security_query_failed, 0x10000),
       0x030A0000},
      {TrustFailure::make(TrustPosition::last, TrustKind::security_query_failed, 0x80070005),
       0x030A0000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.value(), c.value) << std::hex << c.value;
}

// Kind numbers sit in the second byte of every packed value, so changing an enumerator would
// change every reported code.
TEST(TrustFailure, KindsKeepTheirNumbers) {
  const std::pair<TrustKind, int> kinds[] = {
      {TrustKind::not_absolute, 0},
      {TrustKind::no_drive_prefix, 1},
      {TrustKind::forbidden_name, 2},
      {TrustKind::open_failed, 5},
      {TrustKind::information_failed, 6},
      {TrustKind::reparse_point, 7},
      {TrustKind::not_a_folder, 8},
      {TrustKind::link_count, 9},
      {TrustKind::security_query_failed, 10},
      {TrustKind::trusted_sid_failed, 11},
      {TrustKind::null_dacl, 12},
      {TrustKind::untrusted_owner, 13},
      {TrustKind::unreadable_entry, 14},
      {TrustKind::write_access, 15},
  };
  for (const auto& [kind, number] : kinds) EXPECT_EQ(static_cast<int>(kind), number);
}

// Drive-relative, rooted, bare and digit-drive paths are not absolute, and a server name with no
// share yields no prefix at all. Extended-length, device, volume, UNC and pipe prefixes are
// recognised but refused as no_drive_prefix, even the extended form of a drive path.
TEST(PathRules, RefusesPathsThatAreNotAbsoluteDriveLetterPaths) {
  struct Case {
    std::u16string path;
    TrustKind kind;
  };
  const Case cases[] = {
      {u"", TrustKind::not_absolute},
      {u"C:", TrustKind::not_absolute},
      {u"C:relative", TrustKind::not_absolute},
      {u"C:relative\\x", TrustKind::not_absolute},
      {u"\\x", TrustKind::not_absolute},
      {u"/x", TrustKind::not_absolute},
      {u"relative\\x", TrustKind::not_absolute},
      {u"1:\\x", TrustKind::not_absolute},
      {u"\\\\server", TrustKind::not_absolute},  // no share: no prefix at all
      {u"\\\\?\\C:\\x", TrustKind::no_drive_prefix},
      {u"\\\\?\\UNC\\server\\share\\x", TrustKind::no_drive_prefix},
      {u"\\\\?\\Volume{0}\\x", TrustKind::no_drive_prefix},
      {u"\\\\server\\share\\x", TrustKind::no_drive_prefix},
      {u"//server/share/x", TrustKind::no_drive_prefix},
      {u"\\\\.\\C:\\x", TrustKind::no_drive_prefix},
      {u"\\\\.\\pipe\\zelvor-service-v3", TrustKind::no_drive_prefix},
  };
  for (const auto& c : cases) {
    auto split = split_trusted_path(c.path);
    ASSERT_FALSE(split.ok()) << narrow(c.path);
    // Each refusal carries position path, 0 in the top byte, and no detail.
    EXPECT_EQ(split.error(), TrustFailure::make(TrustPosition::path, c.kind)) << narrow(c.path);
  }
}

// Texts are those after splitting, with separators and dropped names already resolved.
struct Expected {
  ComponentKind kind;
  std::u16string text;
  TrustPosition position;
};

// Rebuilding from the prefix and components shows the normalised text each component contributes,
// separators included.
void expect_components(std::u16string_view path, const std::vector<Expected>& expected,
                       std::u16string_view built_path) {
  auto split = split_trusted_path(path);
  ASSERT_TRUE(split.ok()) << narrow(path);
  ASSERT_EQ(split->components.size(), expected.size()) << narrow(path);
  // The prefix is the drive part, such as "c:" from "c:/", kept in its original case; the root
  // component supplies the backslash.
  std::u16string built(split->prefix);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& c = split->components[i];
    EXPECT_EQ(c.kind, expected[i].kind) << narrow(path) << " #" << i;
    EXPECT_EQ(c.text, expected[i].text) << narrow(path) << " #" << i;
    EXPECT_EQ(c.position, expected[i].position) << narrow(path) << " #" << i;
    // After the root no separator is added, and between names one is, as "C:\a\b" shows.
    append_component(built, c);
  }
  EXPECT_EQ(built, built_path) << narrow(path);
}

TEST(PathRules, SplitsIntoRootAndNames) {
  using K = ComponentKind;
  using P = TrustPosition;
  // A drive root alone is one root component at drive_root, and the slash form is rebuilt with a
  // backslash.
  expect_components(u"C:\\", {{K::root, u"\\", P::drive_root}}, u"C:\\");
  expect_components(u"c:/", {{K::root, u"\\", P::drive_root}}, u"c:\\");
  expect_components(u"C:\\a", {{K::root, u"\\", P::drive_root}, {K::name, u"a", P::last}},
                    u"C:\\a");
  // Repeated and trailing separators and "." names are dropped; both separators count.
  expect_components(
      u"C:\\a//b\\",
      {{K::root, u"\\", P::drive_root}, {K::name, u"a", P::intermediate}, {K::name, u"b", P::last}},
      u"C:\\a\\b");
  expect_components(
      u"C:/a/./b\\.",
      {{K::root, u"\\", P::drive_root}, {K::name, u"a", P::intermediate}, {K::name, u"b", P::last}},
      u"C:\\a\\b");
  // ".." is kept as a parent component rather than resolved, so it can be refused at its own
  // position; it is intermediate because "b" follows.
  expect_components(u"C:\\a\\..\\b",
                    {{K::root, u"\\", P::drive_root},
                     {K::name, u"a", P::intermediate},
                     {K::parent, u"..", P::intermediate},
                     {K::name, u"b", P::last}},
                    u"C:\\a\\..\\b");
}

// Names ending in a dot or space, containing |, <, >, ?, * or a colon, or holding an unpaired or
// reversed surrogate are refused; leading spaces and dots, quotes, control characters and a valid
// surrogate pair are accepted.
TEST(PathRules, NameRules) {
  struct Case {
    std::u16string name;
    bool accepted;
  };
  const Case cases[] = {
      {u"a", true},
      {u"a.b", true},
      {u" leading", true},
      {u".hidden", true},
      {u"quote\"d", true},
      {u"ctl\x01x", true},
      {u"emoji\xD83D\xDE00", true},
      {u"dot.", false},
      {u"...", false},
      {u"space ", false},
      {u"a|b", false},
      {u"a<b", false},
      {u"a>b", false},
      {u"a?b", false},
      {u"a*b", false},
      {u"file:stream", false},
      {u"lone\xD800", false},
      {u"lone\xDC00x", false},
      {u"swapped\xDC00\xD800", false},
  };
  for (const auto& c : cases) {
    const PathComponent component{ComponentKind::name, c.name, TrustPosition::last};
    // No value means accepted; a refusal carries the component's own position.
    const auto refused = check_component_name(component);
    EXPECT_EQ(!refused.has_value(), c.accepted) << narrow(c.name);
    if (refused) {
      EXPECT_EQ(*refused, TrustFailure::make(TrustPosition::last, TrustKind::forbidden_name));
    }
  }
  // The root component is never refused by the name rules.
  EXPECT_FALSE(check_component_name({ComponentKind::root, u"\\", TrustPosition::drive_root}));
}

// ".." between names gives 0x02020000, forbidden_name at intermediate, and as the last component
// 0x03020000.
TEST(PathRules, ParentComponentIsRefusedAtItsPosition) {
  auto split = split_trusted_path(u"C:\\a\\..\\b");
  ASSERT_TRUE(split.ok());
  const auto refused = check_component_name(split->components[2]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value(), 0x02020000u);

  auto last = split_trusted_path(u"C:\\a\\..");
  ASSERT_TRUE(last.ok());
  const auto last_refused = check_component_name(last->components.back());
  ASSERT_TRUE(last_refused);
  EXPECT_EQ(last_refused->value(), 0x03020000u);
}

// Only a letter, a colon and a separator qualify; drive-relative, UNC in either slash form,
// extended, device, rooted and empty paths do not.
TEST(PathRules, DriveLetterPaths) {
  struct Case {
    std::u16string path;
    bool drive_letter;
  };
  const Case cases[] = {
      {u"C:\\Program Files\\Zelvor\\zelvor-client.exe", true},
      {u"z:/tmp/x.exe", true},
      {u"C:\\", true},
      {u"C:x.exe", false},
      {u"\\\\host\\share\\x.exe", false},
      {u"//host/share/x.exe", false},
      {u"\\\\?\\C:\\x.exe", false},
      {u"\\\\?\\UNC\\host\\share\\x.exe", false},
      {u"\\\\.\\C:\\x.exe", false},
      {u"\\x.exe", false},
      {u"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_drive_letter_path(c.path), c.drive_letter) << narrow(c.path);
}

// The client is looked for two levels up: the file name and the service's folder are dropped and
// zelvor-client.exe is joined to what remains, with doubled separators collapsed. A binary
// directly under a root has no folder to drop and gives nullopt, as do a bare root and a bare
// name; a UNC share works like a drive.
TEST(PathRules, ClientPathIsBesideTheServiceFolder) {
  struct Case {
    std::u16string service;
    std::optional<std::u16string> client;
  };
  const Case cases[] = {
      {u"C:\\Zelvor\\resources\\zelvor-service.exe", u"C:\\Zelvor\\zelvor-client.exe"},
      {u"C:\\a\\b\\c\\svc.exe", u"C:\\a\\b\\zelvor-client.exe"},
      {u"C:\\Zelvor\\\\resources\\\\zelvor-service.exe", u"C:\\Zelvor\\zelvor-client.exe"},
      {u"C:\\resources\\svc.exe", u"C:\\zelvor-client.exe"},
      {u"C:\\svc.exe", std::nullopt},
      {u"C:\\", std::nullopt},
      {u"svc.exe", std::nullopt},
      {u"\\\\server\\share\\res\\svc.exe", u"\\\\server\\share\\zelvor-client.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_path_for_service_path(c.service), c.client) << narrow(c.service);
  }
}

}  // namespace
}  // namespace managed_v3::identity
