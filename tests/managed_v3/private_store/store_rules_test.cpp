/*
 * Tests the platform-free rules behind the private store, using plain values and no files. Covered
 * are naming generation folders and temporary files, walking and joining paths, recognising digest
 * text, the fixed integrity list, and judging an owner and DACL. The ACL checks work on a
 * SecurityView of an owner SID and an optional list of AceView entries. These are judged in two
 * modes, one allowing only the trusted accounts and one also allowing foreign read access.
 */
#include <gtest/gtest.h>

#include "managed_v3/private_store/acl_rules.h"
#include "managed_v3/private_store/integrity.h"
#include "managed_v3/private_store/store_layout.h"

namespace {

using namespace managed_v3::private_store;

TEST(StoreLayout, GenerationFolderNameTakesSixteenRandomCharacters) {
  // The first 16 characters of the random text follow the generation number. A 32-character input
  // is cut in half here.
  EXPECT_EQ(generation_folder_name(7, "0123456789abcdef0123456789abcdef"),
            L"generation-7-0123456789abcdef");
  // The largest 64-bit generation is written as its full decimal value.
  EXPECT_EQ(generation_folder_name(UINT64_MAX, std::string(64, 'f')),
            L"generation-18446744073709551615-ffffffffffffffff");
}

TEST(StoreLayout, ParentPathStopsAtTheRoot) {
  EXPECT_EQ(parent_path(L"C:\\Zelvor\\resources\\zelvor-service.exe"), L"C:\\Zelvor\\resources");
  EXPECT_EQ(parent_path(L"C:\\Zelvor\\resources"), L"C:\\Zelvor");
  // A trailing separator is ignored, so the parent of "C:\\Zelvor\\" is the drive root.
  EXPECT_EQ(parent_path(L"C:\\Zelvor\\"), L"C:\\");
  // Forward slashes and doubled separators count as one separator, so "C:/a//b" goes up to "C:/a".
  EXPECT_EQ(parent_path(L"C:/a//b"), L"C:/a");
  EXPECT_EQ(parent_path(L"C:\\zelvor-service.exe"), L"C:\\");
  // The drive root, a bare drive and a bare file name have no parent, so walking up always stops.
  EXPECT_EQ(parent_path(L"C:\\"), std::nullopt);
  EXPECT_EQ(parent_path(L"C:"), std::nullopt);
  EXPECT_EQ(parent_path(L"name.exe"), std::nullopt);
  EXPECT_EQ(parent_path(L""), std::nullopt);
}

TEST(StoreLayout, JoinAndPendingNames) {
  EXPECT_EQ(join_path(L"C:\\a", L"b"), L"C:\\a\\b");
  // Joining onto a root that already ends in a separator adds none, which avoids "C:\\\\b".
  EXPECT_EQ(join_path(L"C:\\", L"b"), L"C:\\b");
  EXPECT_EQ(pending_path(L"C:\\s\\g\\managed.yaml"), L"C:\\s\\g\\managed.pending");
  EXPECT_EQ(pending_path(L"C:\\s\\g\\geoip.dat"), L"C:\\s\\g\\geoip.pending");
  EXPECT_EQ(pending_path(L"C:\\s\\g\\Country.mmdb"), L"C:\\s\\g\\Country.pending");
  // Only a dot in the last name counts, so the dot in the folder "s.d" is ignored and ".pending"
  // is appended.
  EXPECT_EQ(pending_path(L"C:\\s.d\\noext"), L"C:\\s.d\\noext.pending");
  // A name that starts with a dot has no extension to replace and gets ".pending" appended.
  EXPECT_EQ(pending_path(L"C:\\s\\.hidden"), L"C:\\s\\.hidden.pending");
}

TEST(StoreLayout, ReleasedNamesCoverEveryWrittenFileAndItsTemporaryName) {
  for (std::wstring_view written :
       {L"managed.yaml", L"Country.mmdb", L"geoip.dat", L"geosite.dat"}) {
    // The temporary name is derived here the same way the writer derives it, so the list must hold
    // both forms for each file.
    const std::wstring pending = pending_path(written);
    EXPECT_NE(std::find(kGenerationFileNames.begin(), kGenerationFileNames.end(), written),
              kGenerationFileNames.end());
    EXPECT_NE(std::find(kGenerationFileNames.begin(), kGenerationFileNames.end(), pending),
              kGenerationFileNames.end());
  }
  // The core's cache database, any of whose files keeps the folder in place if left behind.
  for (std::wstring_view cache : {L"cache.db", L"cache.db-shm", L"cache.db-wal"}) {
    EXPECT_NE(std::find(kGenerationFileNames.begin(), kGenerationFileNames.end(), cache),
              kGenerationFileNames.end());
  }
}

TEST(Integrity, DigestTextIsSixtyFourLowercaseHexDigits) {
  // Exactly 64 characters, all from 0-9 and a-f. Uppercase letters, any other letter and any other
  // length fail.
  EXPECT_TRUE(is_digest_text(std::string(64, 'a')));
  EXPECT_TRUE(is_digest_text("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_digest_text(std::string(63, 'a')));
  EXPECT_FALSE(is_digest_text(std::string(65, 'a')));
  EXPECT_FALSE(is_digest_text(std::string(64, 'A')));
  EXPECT_FALSE(is_digest_text(std::string(63, 'a') + "g"));
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  // Each byte becomes two lowercase digits with a leading zero, so 0x0f becomes "0f".
  EXPECT_EQ(to_lower_hex(bytes), "000fa5ff");
}

TEST(Integrity, ListKeepsTheDataFileOrderAndCaps) {
  // The arguments come in the order core, Country, geosite, geoip. Each digest is filed under its
  // own name.
  const auto list = make_integrity_list("c", "m", "s", "i");
  EXPECT_EQ(list.core_executable.name, L"zelvor-mihomo.exe");
  // 67,108,864 bytes is 64 MiB for the core, and 33,554,432 bytes is 32 MiB for each data file.
  EXPECT_EQ(list.core_executable.size_cap, 67108864u);
  ASSERT_EQ(list.data_files.size(), 3u);
  EXPECT_EQ(list.data_files[0].name, L"Country.mmdb");
  EXPECT_EQ(list.data_files[1].name, L"geosite.dat");
  EXPECT_EQ(list.data_files[2].name, L"geoip.dat");
  for (const auto& file : list.data_files) EXPECT_EQ(file.size_cap, 33554432u);
  // geosite sits second in the data list but took the third argument, "s".
  EXPECT_EQ(list.data_files[1].digest, "s");
}

// An account that is neither local system nor administrators, so each mode has to decide its
// entries.
constexpr std::string_view kUsers = "S-1-5-32-545";

struct AclCase {
  const char* name;
  std::vector<AceView> entries;
  bool private_passes;
  bool shared_read_passes;
};

TEST(AclRules, ModesDecideForeignEntries) {
  // Full access for the two trusted accounts, which pass in both modes.
  const AceView system{0, 0x3, 0x1F01FF, std::string(kLocalSystemSid)};
  const AceView admins{0, 0x3, 0x1F01FF, std::string(kAdministratorsSid)};
  const AclCase cases[] = {
      {"empty dacl", {}, true, true},
      {"system and administrators", {system, admins}, true, true},
      {"users read and execute", {system, {0, 0x3, 0x1200A9, std::string(kUsers)}}, false, true},
      {"users generic read execute", {{0, 0x3, 0xA0000000, std::string(kUsers)}}, false, true},
      {"users write data", {{0, 0x3, 0x2, std::string(kUsers)}}, false, false},
      {"users append data", {{0, 0x3, 0x4, std::string(kUsers)}}, false, false},
      {"users delete", {{0, 0x3, 0x10000, std::string(kUsers)}}, false, false},
      {"users generic write", {{0, 0x3, 0x40000000, std::string(kUsers)}}, false, false},
      {"users generic all", {{0, 0x3, 0x10000000, std::string(kUsers)}}, false, false},
      {"inherit-only creator owner full control",
       {system, {0, 0x0B, 0x10000000, "S-1-3-0"}},
       false,
       true},
      {"deny entry", {system, {1, 0, 0x1F01FF, std::string(kUsers)}}, false, false},
      {"deny entry for system", {{1, 0, 0x1F01FF, std::string(kLocalSystemSid)}}, false, false},
      {"audit entry", {{2, 0, 0x1F01FF, std::string(kAdministratorsSid)}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner stays local system, so only the entries decide each case.
    const SecurityView view{std::string(kLocalSystemSid), c.entries};
    EXPECT_EQ(dacl_passes(view, AclMode::private_only), c.private_passes);
    EXPECT_EQ(dacl_passes(view, AclMode::shared_read), c.shared_read_passes);
  }
}

TEST(AclRules, NullDaclAndForeignOwnersFail) {
  // A missing DACL fails even the looser mode.
  EXPECT_FALSE(
      dacl_passes(SecurityView{std::string(kLocalSystemSid), std::nullopt}, AclMode::shared_read));
  EXPECT_TRUE(owner_passes(SecurityView{std::string(kLocalSystemSid), {}}));
  EXPECT_TRUE(owner_passes(SecurityView{std::string(kAdministratorsSid), {}}));
  // Only local system or administrators may own the store, and a missing owner fails.
  EXPECT_FALSE(owner_passes(SecurityView{std::nullopt, {}}));
  EXPECT_FALSE(owner_passes(SecurityView{"S-1-5-21-0-0-0-1000", {}}));
  // TrustedInstaller may own system folders but not the service's own.
  EXPECT_FALSE(owner_passes(
      SecurityView{"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", {}}));
}

}  // namespace
