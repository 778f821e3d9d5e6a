// The pending file renames, parsed from the raw REG_MULTI_SZ bytes exactly as the session manager
// stores them, and read from the machine's session manager key.

#include "txn/registry/pending_renames.h"

#include <gtest/gtest.h>

#include "tests/txn/fake/fake_registry.h"
#include "tests/txn/fake/fake_system.h"
#include "txn/sys/win32_error.h"

namespace txn::registry {
namespace {

using namespace std::string_literals;

// Writes each UTF-16 unit little-endian, low byte first, so u'a' (0x0061) becomes 0x61, 0x00. No
// terminator is added; the cases put their own NULs into units.
sys::RegistryValue multi_sz(std::u16string_view units) {
  sys::RegistryValue value{sys::kRegMultiSz, {}};
  for (const char16_t unit : units) {
    value.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    value.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return value;
}

using Pairs = std::vector<PendingRename>;

// The value is a list of source and target strings, each ending in NUL, with one more NUL at the
// end. An empty target means delete. Prefixes such as "*1" and "!" are kept exactly as stored.
TEST(ParsePendingRenames, AcceptsWellFormedValues) {
  struct Case {
    const char* what;
    std::u16string units;
    Pairs pairs;
  };
  const Case cases[] = {
      {"empty list", u"\0\0"s, {}},
      {"one delete", u"\\??\\C:\\a\0\0\0"s, {{u"\\??\\C:\\a", u""}}},
      {"a rename with replace and a delete",
       u"*1\\??\\C:\\a\0!\\??\\C:\\b\0\\??\\C:\\c\0\0\0"s,
       {{u"*1\\??\\C:\\a", u"!\\??\\C:\\b"}, {u"\\??\\C:\\c", u""}}},
      {"non-ASCII kept as stored",
       u"C:\\\u00E4\0D:\\\U0001F600\0\0"s,
       {{u"C:\\\u00E4", u"D:\\\U0001F600"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_pending_renames(multi_sz(c.units));
    // The error text is printed if a well-formed case is refused.
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(*parsed, c.pairs);
  }
}

// Every refusal is invalid_data, including a wrong type. Only the text tells the type error apart
// from the malformed-data errors.
TEST(ParsePendingRenames, RefusesMalformedValues) {
  struct Case {
    const char* what;
    sys::RegistryValue value;
    const char* text;
  };
  // One extra byte leaves a half unit, so the length is odd.
  auto odd = multi_sz(u"a\0\0\0"s);
  odd.data.push_back(0);
  const Case cases[] = {
      {"REG_SZ", {sys::kRegSz, multi_sz(u"\0\0"s).data}, "pending renames are not REG_MULTI_SZ"},
      {"odd length", odd, "invalid pending rename data"},
      {"no data", multi_sz(u""), "invalid pending rename data"},
      {"a single NUL", multi_sz(u"\0"s), "invalid pending rename data"},
      {"three bytes", {sys::kRegMultiSz, {0, 0, 0}}, "invalid pending rename data"},
      {"no final terminator", multi_sz(u"a\0b\0"s), "invalid pending rename data"},
      {"no terminator at all", multi_sz(u"ab"), "invalid pending rename data"},
      {"odd number of strings", multi_sz(u"a\0b\0c\0\0"s), "invalid pending rename data"},
      {"a single source", multi_sz(u"a\0\0"s), "invalid pending rename data"},
      {"empty source", multi_sz(u"\0b\0\0"s), "invalid pending rename data"},
      {"lone surrogate in a source", multi_sz(std::u16string(u"a") + char16_t(0xDC00) + u"\0\0\0"s),
       "invalid pending rename data"},
      {"lone surrogate in a target", multi_sz(u"a\0"s + char16_t(0xD800) + u"\0\0"s),
       "invalid pending rename data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_pending_renames(c.value);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, c.text);
    EXPECT_EQ(parsed.error().kind, common::IoErrorKind::invalid_data);
  }
}

TEST(PendingFileRenames, ReadsTheSessionManagersValue) {
  fake::FakeRegistry machine;
  const std::u16string key(kSessionManagerKey);
  // The key now exists, but without the pending-renames value.
  machine.put(key, u"Other", {});
  // A missing value reads as an empty list, not as an error.
  auto none = pending_file_renames(machine);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  machine.put(key, std::u16string(kPendingRenamesValue),
              fake::pending_renames_value({{u"\\??\\C:\\x", u""}}));
  auto one = pending_file_renames(machine);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (Pairs{{u"\\??\\C:\\x", u""}}));
  // The read ends with its query, and every key opened on the way is closed.
  EXPECT_EQ(machine.calls().back().call, fake::FakeRegistry::Call::query_value);
  EXPECT_EQ(machine.open_keys(), 0u);

  // An access error on the query is returned rather than read as an empty list.
  machine.inject(fake::FakeRegistry::Call::query_value, key, sys::kErrorAccessDenied);
  auto denied = pending_file_renames(machine);
  ASSERT_FALSE(denied);
  EXPECT_EQ(sys::win32_code(denied.error()), sys::kErrorAccessDenied);

  fake::FakeRegistry without_key;
  // A missing key, unlike a missing value, is an error with the not-found code.
  auto missing_key = pending_file_renames(without_key);
  ASSERT_FALSE(missing_key);
  EXPECT_EQ(sys::win32_code(missing_key.error()), sys::kErrorFileNotFound);
}

TEST(PendingFileRenames, AFakeSystemShowsItsScheduledMovesAsTheSystemStoresThem) {
  fake::FakeSystem fake;
  fake.files.add_directories(u"C:\\R");
  fake.files.add_file(u"C:\\R\\a.txt", "a");
  fake.files.add_file(u"C:\\R\\b.txt", "b");
  auto none = pending_file_renames(fake.registry);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(fake.files.move_file(u"C:\\R\\a.txt", std::nullopt, sys::kMoveDelayUntilReboot));
  ASSERT_TRUE(fake.files.move_file(u"C:\\R\\b.txt", u"C:\\R\\c.txt",
                                   sys::kMoveDelayUntilReboot | sys::kMoveReplaceExisting));
  auto pairs = pending_file_renames(fake.registry);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs,
            (Pairs{{u"\\??\\C:\\R\\a.txt", u""}, {u"\\??\\C:\\R\\b.txt", u"!\\??\\C:\\R\\c.txt"}}));
}

}  // namespace
}  // namespace txn::registry
