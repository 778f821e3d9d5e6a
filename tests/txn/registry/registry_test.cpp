// The checked registry calls: the 64-bit view on every open, read-back of every write, and key
// trees deleted where missing counts as done.

#include "txn/registry/registry.h"

#include <gtest/gtest.h>

#include "tests/txn/fake/fake_registry.h"
#include "txn/sys/win32_error.h"

namespace txn::registry {
namespace {

using fake::FakeRegistry;

// The prefix and the key are joined with a backslash, giving "Software\\Test\\A\\B". Every create
// and open must carry the 64-bit view flag.
TEST(RegistryContext, PrefixIsJoinedAndEveryOpenUsesThe64BitView) {
  FakeRegistry fake;
  const Registry registry{fake, sys::Hive::local_machine, u"Software\\Test"};
  ASSERT_TRUE(set_value_checked(registry, u"A\\B", u"v", sys::kRegDword, reg_dword(7)));
  ASSERT_TRUE(open_key(registry, u"A", false, sys::kKeyQueryValue));
  EXPECT_TRUE(fake.value(u"Software\\Test\\A\\B", u"v").has_value());
  for (const auto& call : fake.calls()) {
    if (call.call == FakeRegistry::Call::create_key || call.call == FakeRegistry::Call::open_key) {
      EXPECT_EQ(call.access & sys::kKeyWow64_64Key, sys::kKeyWow64_64Key);
    }
  }
  EXPECT_EQ(fake.open_keys(), 0u);
}

// A NUL inside a key, a name or a text is refused before the registry is called. reg_sz refuses it
// too.
TEST(RegistryContext, EmbeddedNulIsRefusedBeforeAnyCall) {
  FakeRegistry fake;
  const Registry registry = machine_registry(fake);
  const std::u16string with_nul(u"A\0B", 3);
  auto opened = open_key(registry, with_nul, true, sys::kKeySetValue);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "embedded NUL");
  auto set = set_value_checked(registry, u"A", with_nul, sys::kRegDword, reg_dword(1));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "embedded NUL");
  EXPECT_FALSE(reg_sz(with_nul));
  // Nothing was stored under the name that holds a NUL.
  EXPECT_FALSE(fake.value(u"A", with_nul).has_value());
}

// Exactly three calls are made. The create asks for query access as well as set access, because
// the key is read back through the same handle.
TEST(SetValueChecked, WritesAndReadsBack) {
  FakeRegistry fake;
  const Registry registry = machine_registry(fake);
  auto data = reg_sz(u"text");
  ASSERT_TRUE(data);
  ASSERT_TRUE(set_value_checked(registry, u"K", u"", sys::kRegSz, *data));
  EXPECT_EQ(fake.value(u"K", u""), (sys::RegistryValue{sys::kRegSz, *data}));
  const auto& calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call, FakeRegistry::Call::create_key);
  EXPECT_EQ(calls[0].access, sys::kKeyQueryValue | sys::kKeySetValue | sys::kKeyWow64_64Key);
  EXPECT_EQ(calls[1].call, FakeRegistry::Call::set_value);
  EXPECT_EQ(calls[2].call, FakeRegistry::Call::query_value);
}

// A difference in type, length or a single byte is each a mismatch of kind other, and the key is
// still closed afterwards.
TEST(SetValueChecked, AValueChangedBeforeItsReadBackIsAMismatch) {
  struct Case {
    const char* what;
    sys::RegistryValue changed;
  };
  const Case cases[] = {
      {"other type", {sys::kRegSz, {1, 0, 0, 0}}},
      {"shorter", {sys::kRegDword, {1, 0, 0}}},
      {"other byte", {sys::kRegDword, {2, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistry fake;
    fake.after_set = [&](FakeRegistry& self, const std::u16string& key,
                         const std::u16string& name) { self.put(key, name, c.changed); };
    auto set = set_value_checked(machine_registry(fake), u"K", u"v", sys::kRegDword, reg_dword(1));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text, "registry readback mismatch");
    EXPECT_EQ(set.error().kind, common::IoErrorKind::other);
    EXPECT_EQ(fake.open_keys(), 0u);
  }
}

// A failure in any of the three calls is returned with its own Windows code, and the key opened
// before it is closed again.
TEST(SetValueChecked, WindowsErrorsOfEachCallAreReturned) {
  for (const auto call : {FakeRegistry::Call::create_key, FakeRegistry::Call::set_value,
                          FakeRegistry::Call::query_value}) {
    FakeRegistry fake;
    fake.inject(call, u"K", sys::kErrorAccessDenied);
    auto set = set_value_checked(machine_registry(fake), u"K", u"v", sys::kRegDword, reg_dword(1));
    ASSERT_FALSE(set);
    EXPECT_EQ(sys::win32_code(set.error()), sys::kErrorAccessDenied);
    EXPECT_EQ(fake.open_keys(), 0u);
  }
}

// The path is matched case-insensitively, so "A\\b" removes "A\\B" and its subkey. The sibling
// "A\\BC", which shares a text prefix, stays.
TEST(DeleteKeyTree, RemovesTheKeyWithItsSubKeysAndKeepsItsSiblings) {
  FakeRegistry fake;
  fake.put(u"A\\B\\C", u"v", {sys::kRegDword, reg_dword(1)});
  fake.put(u"A\\BC", u"v", {sys::kRegDword, reg_dword(1)});
  ASSERT_TRUE(delete_key_tree(machine_registry(fake), u"A\\b"));
  EXPECT_FALSE(fake.has_key(u"A\\B"));
  EXPECT_FALSE(fake.has_key(u"A\\B\\C"));
  EXPECT_TRUE(fake.has_key(u"A\\BC"));
  const auto& open = fake.calls().front();
  // The first call opens the parent with this access, combined with the 64-bit view flag.
  EXPECT_EQ(open.access, 0x3001Fu | sys::kKeyWow64_64Key);
}

TEST(DeleteKeyTree, MissingIsDoneAndOtherFailuresAreReturned) {
  FakeRegistry fake;
  // A missing key counts as done, whether or not its parent exists.
  EXPECT_TRUE(delete_key_tree(machine_registry(fake), u"Missing\\Key"));
  fake.put(u"Parent", u"v", {});
  EXPECT_TRUE(delete_key_tree(machine_registry(fake), u"Parent\\Missing"));

  // A path with no backslash has no parent key to open, so it is refused as invalid input.
  auto no_separator = delete_key_tree(machine_registry(fake), u"Parent");
  ASSERT_FALSE(no_separator);
  EXPECT_EQ(no_separator.error().text, "key path");
  EXPECT_EQ(no_separator.error().kind, common::IoErrorKind::invalid_input);

  fake.put(u"Parent\\Child", u"v", {});
  // When the tree deletion itself fails, its code is returned, the key stays, and the parent
  // handle is closed.
  fake.inject(FakeRegistry::Call::delete_tree, u"Parent\\Child", sys::kErrorAccessDenied);
  auto denied = delete_key_tree(machine_registry(fake), u"Parent\\Child");
  ASSERT_FALSE(denied);
  EXPECT_EQ(sys::win32_code(denied.error()), sys::kErrorAccessDenied);
  EXPECT_TRUE(fake.has_key(u"Parent\\Child"));
  EXPECT_EQ(fake.open_keys(), 0u);
}

// Only A to Z fold to a to z. '[' (0x5B) and '{' (0x7B) also differ by 0x20, but they are not
// letters and stay unequal.
TEST(EqIgnoreAsciiCaseWide, FoldsOnlyAsciiLetters) {
  struct Case {
    std::u16string a, b;
    bool equal;
  };
  const Case cases[] = {
      {u"C:\\Apps\\Z", u"c:\\apps\\z", true},
      {u"abc", u"abcd", false},
      {u"\u00C4", u"\u00E4", false},  // non-ASCII letters are not folded
      {u"[", u"{", false},            // only A-Z move
      {u"", u"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eq_ignore_ascii_case_wide(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace txn::registry
