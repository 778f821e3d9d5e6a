// The install's registry entries: what is written where, in which order, the texts derived from
// the root, the estimated size, the install location read back, and the removals.

#include "txn/registry/entries.h"

#include <gtest/gtest.h>

#include "tests/common/checked.h"
#include "tests/txn/fake/fake_registry.h"
#include "txn/sys/win32_error.h"

namespace txn::registry {
namespace {

using namespace std::string_literals;

using fake::FakeRegistry;

// Builds the REG_SZ value that the entries code is expected to store for the given text, using the
// bytes that reg_sz produces for it.
sys::RegistryValue sz(std::u16string_view text) {
  return {sys::kRegSz, test_support::value_of(reg_sz(text))};
}
// Builds the matching REG_DWORD value, so that expectations compare both the type and the encoded
// bytes.
sys::RegistryValue dword(std::uint32_t value) {
  return {sys::kRegDword, reg_dword(value)};
}

// The fixture's Registry joins this prefix before every key, so expectations about the fake must
// name keys through under().
constexpr std::u16string_view kPrefix = u"Software\\ZelvorTest";

// Gives the full path that the fake records, for example under(u"A") gives
// u"Software\\ZelvorTest\\A".
std::u16string under(std::u16string_view key) {
  return std::u16string(kPrefix) + u'\\' + std::u16string(key);
}

class EntriesTest : public ::testing::Test {
 protected:
  FakeRegistry fake;
  // Every test that uses this member sees keys below kPrefix; tests that need bare paths build
  // their own Registry with no prefix or use machine_registry.
  Registry registry{fake, sys::Hive::local_machine, std::u16string(kPrefix)};
};

// The order of the entries is part of what is checked, not just the final contents of the fake.
TEST_F(EntriesTest, WritesTheFifteenEntriesInOrderEachReadBack) {
  ASSERT_TRUE(write_entries(registry, u"C:\\Apps\\Z\\", 1025));

  struct Expected {
    std::u16string_view key;
    std::u16string_view name;
    sys::RegistryValue value;
  };
  // All texts come from the root u"C:\\Apps\\Z\\": the client key holds it unquoted and
  // InstallLocation holds it quoted. The icon adds ",0" and the command adds "%1". EstimatedSize
  // is 2 because 1025 bytes divided by 1024, rounded up, is 2.
  const Expected expected[] = {
      {kProtocolKey, u"", sz(u"URL:com.zelvor.desktop protocol")},
      {kProtocolKey, u"URL Protocol", sz(u"")},
      {kIconKey, u"", sz(u"\"C:\\Apps\\Z\\zelvor-client.exe\",0")},
      {kCommandKey, u"", sz(u"\"C:\\Apps\\Z\\zelvor-client.exe\" \"%1\"")},
      {kClientKey, u"", sz(u"C:\\Apps\\Z\\")},
      {kUninstallKey, u"MainBinaryName", sz(u"zelvor-client.exe")},
      {kUninstallKey, u"DisplayName", sz(u"Zelvor")},
      {kUninstallKey, u"DisplayIcon", sz(u"\"C:\\Apps\\Z\\zelvor-client.exe\"")},
      {kUninstallKey, u"DisplayVersion", sz(u"3.0.3")},
      {kUninstallKey, u"Publisher", sz(u"Zelvor")},
      {kUninstallKey, u"InstallLocation", sz(u"\"C:\\Apps\\Z\\\"")},
      {kUninstallKey, u"UninstallString", sz(u"\"C:\\Apps\\Z\\uninstall.exe\"")},
      {kUninstallKey, u"NoModify", dword(1)},
      {kUninstallKey, u"NoRepair", dword(1)},
      {kUninstallKey, u"EstimatedSize", dword(2)},
  };
  // The fake also records create, open and query calls, so only the writes are kept to compare
  // against the list.
  std::vector<FakeRegistry::CallRecord> sets;
  for (const auto& call : fake.calls()) {
    if (call.call == FakeRegistry::Call::set_value) sets.push_back(call);
  }
  // The counts must match before indexing, or a short run would read past the end of sets.
  ASSERT_EQ(sets.size(), std::size(expected));
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // The trace shows the 1-based position of the entry in the list above.
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(sets[i].key, under(expected[i].key));
    EXPECT_EQ(sets[i].name, expected[i].name);
    // The value left in the fake, type and bytes together, must equal the expected one, not just
    // the name written.
    EXPECT_EQ(fake.value(under(expected[i].key), std::u16string(expected[i].name)),
              expected[i].value);
  }
  // Each write is read back before the next one.
  for (std::size_t i = 0; i + 1 < fake.calls().size(); ++i) {
    // Each set_value must be followed directly by its query_value, which shows that each write is
    // checked before the next starts.
    if (fake.calls()[i].call == FakeRegistry::Call::set_value) {
      EXPECT_EQ(fake.calls()[i + 1].call, FakeRegistry::Call::query_value);
    }
  }
  // Every key opened during the fifteen writes has been closed again.
  EXPECT_EQ(fake.open_keys(), 0u);
}

// Rounds up to whole KiB: 0 gives 0, 1 gives 1, 1024 gives 1, 1025 gives 2. The last case,
// 0xFFFFFFFF KiB exactly, is the largest size that still fits a DWORD.
TEST_F(EntriesTest, EstimatedSizeIsKibibytesRoundedUp) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t kib;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1024, 1}, Case{1025, 2},
                       Case{0xFFFFFFFFull * 1024, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(c.bytes);
    // The same fixture registry is reused, so each pass overwrites the EstimatedSize left by the
    // one before.
    ASSERT_TRUE(write_entries(registry, u"C:\\Z", c.bytes));
    EXPECT_EQ(fake.value(under(kUninstallKey), u"EstimatedSize"), dword(c.kib));
  }
}

// One byte past the last exact case rounds up to 2^32 KiB, which no DWORD holds. The size is only
// checked at the EstimatedSize step, so the entries written before it stay.
TEST_F(EntriesTest, ASizeBeyond32BitsFailsAfterNoModifyAndNoRepair) {
  auto written = write_entries(registry, u"C:\\Z", 0xFFFFFFFFull * 1024 + 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "payload too large");
  EXPECT_EQ(written.error().kind, common::IoErrorKind::invalid_input);
  EXPECT_EQ(fake.value(under(kUninstallKey), u"NoRepair"), dword(1));
  // The failing step writes nothing, so no EstimatedSize value exists at all.
  EXPECT_FALSE(fake.value(under(kUninstallKey), u"EstimatedSize").has_value());
}

TEST_F(EntriesTest, TheFirstFailureEndsTheWriteAndKeepsWhatWasWritten) {
  // The write of the client key's value fails with access denied. Entries before it, such as the
  // command, are kept; the uninstall key, which comes later, is never created.
  fake.inject(FakeRegistry::Call::set_value, under(kClientKey), sys::kErrorAccessDenied);
  auto written = write_entries(registry, u"C:\\Z", 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(sys::win32_code(written.error()), sys::kErrorAccessDenied);
  EXPECT_TRUE(fake.value(under(kCommandKey), u"").has_value());
  EXPECT_FALSE(fake.has_key(under(kUninstallKey)));

  FakeRegistry tampered;
  // After each write this hook replaces DisplayName with another text. The read-back that follows
  // then differs, and the write stops before DisplayIcon.
  tampered.after_set = [](FakeRegistry& self, const std::u16string& key,
                          const std::u16string& name) {
    if (name == u"DisplayName") self.put(key, name, sz(u"Other"));
  };
  // This registry has no prefix, so the keys checked below are the bare constants.
  Registry other{tampered, sys::Hive::local_machine, {}};
  auto mismatch = write_entries(other, u"C:\\Z", 1);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "registry readback mismatch");
  EXPECT_FALSE(tampered.value(std::u16string(kUninstallKey), u"DisplayIcon").has_value());
}

TEST_F(EntriesTest, ARootThatIsNotUnicodeOrHoldsNulWritesNothing) {
  // 0xD800 is a high surrogate with no low surrogate after it, so the root is not valid UTF-16.
  const std::u16string lone_surrogate = u"C:\\Z" + std::u16string(1, char16_t(0xD800));
  auto refused = write_entries(registry, lone_surrogate, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "non-Unicode path");
  EXPECT_EQ(refused.error().kind, common::IoErrorKind::invalid_input);
  // The removal refuses the same root with the same error, so both paths check the root before
  // touching any key.
  auto removal = remove_client_keys(registry, lone_surrogate);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().text, "non-Unicode path");

  // The s suffix keeps the NUL inside the string, which a plain literal would cut off.
  auto nul = write_entries(registry, u"C:\\Z\0x"s, 1);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "embedded NUL");
  // None of the three refusals created a single key in the fake.
  EXPECT_TRUE(fake.keys().empty());
}

TEST_F(EntriesTest, InstallLocationReadsBackWithItsQuotes) {
  // With no uninstall key, the read succeeds and returns an empty optional rather than an error.
  auto absent = read_install_location(registry);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(write_entries(registry, u"C:\\Apps\\Z\\", 1));
  auto location = read_install_location(registry);
  ASSERT_TRUE(location);
  // The value comes back exactly as stored, quotes included; the reader does not strip them.
  EXPECT_EQ(*location, u"\"C:\\Apps\\Z\\\"");

  // The key without the value reads as absent too.
  FakeRegistry bare;
  // The uninstall key exists, but only with another value.
  bare.put(std::u16string(kUninstallKey), u"DisplayName", sz(u"Zelvor"));
  // machine_registry uses no prefix, which matches the bare path used by put.
  auto without_value = read_install_location(machine_registry(bare));
  ASSERT_TRUE(without_value);
  EXPECT_FALSE(without_value->has_value());
}

TEST_F(EntriesTest, MalformedInstallLocationsAreRefused) {
  struct Case {
    const char* what;
    sys::RegistryValue value;
    const char* text;
  };
  // Each case is refused as invalid data. In order: a non-REG_SZ type, an odd byte count (not
  // whole UTF-16 units), no units at all, a last unit that is not NUL, and the unit 0xD800 in
  // little-endian bytes followed by NUL.
  const Case cases[] = {
      {"another type", dword(1), "invalid InstallLocation"},
      {"odd size", {sys::kRegSz, {'C', 0, 0}}, "invalid InstallLocation"},
      {"empty", {sys::kRegSz, {}}, "unterminated InstallLocation"},
      {"no final NUL", {sys::kRegSz, {'C', 0, ':', 0}}, "unterminated InstallLocation"},
      {"lone surrogate", {sys::kRegSz, {0x00, 0xD8, 0, 0}}, "invalid InstallLocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same value, so no earlier case can affect the next read.
    fake.put(under(kUninstallKey), u"InstallLocation", c.value);
    auto read = read_install_location(registry);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, c.text);
    EXPECT_EQ(read.error().kind, common::IoErrorKind::invalid_data);
  }
  // An open failure other than a missing key is passed on with its Windows code, not read as
  // absent.
  fake.inject(FakeRegistry::Call::open_key, under(kUninstallKey), sys::kErrorAccessDenied);
  auto denied = read_install_location(registry);
  ASSERT_FALSE(denied);
  EXPECT_EQ(sys::win32_code(denied.error()), sys::kErrorAccessDenied);
}

// The command's root is compared with ASCII case folding and without a trailing backslash. Only on
// a match are the protocol and command keys deleted. The client key always stays but loses its
// default value, and the uninstall key is never touched.
TEST_F(EntriesTest, RemoveClientKeysDeletesOnlyThisRootsProtocol) {
  struct Case {
    const char* what;
    std::u16string installed_root;
    std::u16string removed_root;
    bool protocol_deleted;
  };
  const Case cases[] = {
      {"same root", u"C:\\Apps\\Z", u"C:\\Apps\\Z", true},
      {"other letter case and trailing backslash", u"C:\\Apps\\Z", u"c:\\APPS\\z\\", true},
      {"another root", u"C:\\Apps\\Other", u"C:\\Apps\\Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake per case keeps keys from an earlier case out of the next one.
    FakeRegistry machine;
    Registry context{machine, sys::Hive::local_machine, std::u16string(kPrefix)};
    ASSERT_TRUE(write_entries(context, c.installed_root, 1));
    ASSERT_TRUE(remove_client_keys(context, c.removed_root));
    EXPECT_EQ(machine.has_key(under(kProtocolKey)), !c.protocol_deleted);
    EXPECT_EQ(machine.has_key(under(kCommandKey)), !c.protocol_deleted);
    EXPECT_TRUE(machine.has_key(under(kClientKey)));
    EXPECT_FALSE(machine.value(under(kClientKey), u"").has_value());
    EXPECT_TRUE(machine.has_key(under(kUninstallKey)));
    EXPECT_EQ(machine.open_keys(), 0u);
  }
}

// A command is deleted only when it is REG_SZ with exactly the bytes that this root's command
// would have. Each case here differs in type, length, non-ASCII case or a trailing byte, and all
// must survive.
TEST_F(EntriesTest, RemoveClientKeysLeavesACommandOfAnotherShape) {
  struct Case {
    const char* what;
    sys::RegistryValue command;
  };
  const Case cases[] = {
      {"another type", dword(1)},
      {"this root's command as another text type",
       [] {
         // The root has the non-ASCII letter u00E4. Only the type differs from a match, so the
         // type alone keeps the command.
         auto value = sz(u"\"C:\\\u00E4\\zelvor-client.exe\" \"%1\"");
         value.type = 2;  // REG_EXPAND_SZ
         return value;
       }()},
      {"longer text", sz(u"\"C:\\Z\\zelvor-client.exe\" \"%1\" ")},
      {"non-ASCII letters are not folded", sz(u"\"C:\\\u00C4\\zelvor-client.exe\" \"%1\"")},
      {"this root's command with one byte more",
       [] {
         auto value = sz(u"\"C:\\\u00E4\\zelvor-client.exe\" \"%1\"");
         // One extra byte past the terminator is enough to make the byte comparison fail.
         value.data.push_back(0);
         return value;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistry machine;
    machine.put(std::u16string(kCommandKey), u"", c.command);
    // A command that is left alone is not an error; the removal still succeeds.
    ASSERT_TRUE(remove_client_keys(machine_registry(machine), u"C:\\\u00E4"));
    EXPECT_TRUE(machine.has_key(std::u16string(kCommandKey)));
  }
}

TEST_F(EntriesTest, RemovalsWithoutKeysSucceedAndChangeNothing) {
  // Every removal treats a missing key as done, and none of them creates a key on the way.
  EXPECT_TRUE(remove_client_keys(registry, u"C:\\Z"));
  EXPECT_TRUE(delete_uninstall_key(fake));
  EXPECT_TRUE(remove_machine_client_keys(fake, u"C:\\Z"));
  EXPECT_TRUE(fake.keys().empty());

  // A protocol key without its command is left; the client key's value still goes.
  fake.put(under(kProtocolKey), u"", sz(u"URL:x"));
  // The client key's default value is removed even though no command key exists.
  fake.put(under(kClientKey), u"", sz(u"C:\\Z"));
  ASSERT_TRUE(remove_client_keys(registry, u"C:\\Z"));
  // Without a command to compare against, the protocol key is not deleted.
  EXPECT_TRUE(fake.value(under(kProtocolKey), u"").has_value());
  EXPECT_FALSE(fake.value(under(kClientKey), u"").has_value());
}

TEST_F(EntriesTest, RemovalFailuresOtherThanNotFoundAreReturned) {
  ASSERT_TRUE(write_entries(registry, u"C:\\Z", 1));
  // Each failure is injected at a different step: opening the command key, reading it, and
  // deleting the client key's value. Each one is returned with its code.
  for (const auto& [call, key] : {std::pair{FakeRegistry::Call::open_key, under(kCommandKey)},
                                  std::pair{FakeRegistry::Call::query_value, under(kCommandKey)},
                                  std::pair{FakeRegistry::Call::delete_value, under(kClientKey)}}) {
    fake.inject(call, key, sys::kErrorAccessDenied);
    auto removed = remove_client_keys(registry, u"C:\\Z");
    ASSERT_FALSE(removed);
    EXPECT_EQ(sys::win32_code(removed.error()), sys::kErrorAccessDenied);
  }
  // This removal succeeds, so none of the injected errors is still in force. Then the protocol key
  // is gone.
  ASSERT_TRUE(remove_client_keys(registry, u"C:\\Z"));
  EXPECT_FALSE(fake.has_key(under(kProtocolKey)));
}

// delete_uninstall_key and remove_machine_client_keys take the fake itself and work at the bare
// machine paths, which is where machine_registry wrote.
TEST_F(EntriesTest, DeleteUninstallKeyWorksInTheMachineHiveWithoutPrefix) {
  FakeRegistry machine;
  ASSERT_TRUE(write_entries(machine_registry(machine), u"C:\\Z", 1));
  ASSERT_TRUE(delete_uninstall_key(machine));
  EXPECT_FALSE(machine.has_key(std::u16string(kUninstallKey)));
  ASSERT_TRUE(remove_machine_client_keys(machine, u"C:\\Z"));
  EXPECT_FALSE(machine.has_key(std::u16string(kProtocolKey)));
}

}  // namespace
}  // namespace txn::registry
