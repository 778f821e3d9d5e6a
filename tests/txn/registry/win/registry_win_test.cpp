// The install's registry entries against the real registry, below a throw-away key of
// HKLM\Software, and a pending rename written by MoveFileExW read back through the parser.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "common/utf16.h"
#include "tests/common/checked.h"
#include "tests/txn/fs/win/scratch_folder.h"
#include "tests/txn/support/scratch_registry.h"
#include "txn/engine/path_compare.h"
#include "txn/registry/entries.h"
#include "txn/registry/pending_renames.h"
#include "txn/sys/win/win_registry.h"
#include "txn/sys/win32_error.h"

namespace txn::registry {
namespace {

using namespace std::string_literals;

class RegistryWinTest : public ::testing::Test {
 protected:
  // The error of creating a lasting (non-volatile) key below `path`, 0 when it was made. The
  // system refuses one below a volatile key, which would not outlive a restart.
  LSTATUS lasting_child_refusal(std::u16string_view path) const {
    const std::wstring child =
        scratch.path() + L"\\" + std::wstring(path.begin(), path.end()) + L"\\Lasting";
    HKEY key = nullptr;
    const LSTATUS status =
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, child.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (key != nullptr) ::RegCloseKey(key);
    return status;
  }

  // A value below the scratch key read as the system reads it, restricted to the RRF_RT_* type.
  std::optional<std::vector<wchar_t>> stored(const wchar_t* path, const wchar_t* name,
                                             DWORD type) const {
    std::vector<wchar_t> data(1024, L'\0');
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, (scratch.path() + L"\\" + path).c_str(), name, type,
                       nullptr, data.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return data;
  }
  std::wstring stored_text(const wchar_t* path, const wchar_t* name) const {
    // Unexpanded, so that a REG_EXPAND_SZ is not taken for a REG_SZ.
    const auto data = stored(path, name, RRF_RT_REG_SZ | RRF_NOEXPAND);
    return data ? std::wstring(data->data()) : L"<missing>";
  }

  sys::WinRegistry system;
  test_support::ScratchKey scratch;
  Registry registry{system, sys::Hive::local_machine, scratch.path16()};
};

TEST_F(RegistryWinTest, EntriesAreWrittenReadBackAndRemoved) {
  ASSERT_TRUE(write_entries(registry, u"C:\\Apps\\Z\\", 5000));
  EXPECT_TRUE(scratch.exists());
  // Where the shell, the list of installed programs and the client look for them.
  const wchar_t* uninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zelvor";
  EXPECT_EQ(stored_text(L"Software\\Classes\\zelvor", L"URL Protocol"), L"");
  EXPECT_EQ(stored_text(L"Software\\Classes\\zelvor\\DefaultIcon", L""),
            L"\"C:\\Apps\\Z\\zelvor-client.exe\",0");
  EXPECT_EQ(stored_text(L"Software\\Classes\\zelvor\\shell\\open\\command", L""),
            L"\"C:\\Apps\\Z\\zelvor-client.exe\" \"%1\"");
  EXPECT_EQ(stored_text(L"Software\\Zelvor\\Zelvor", L""), L"C:\\Apps\\Z\\");
  EXPECT_EQ(stored_text(uninstall, L"DisplayName"), L"Zelvor");
  const auto estimated = stored(uninstall, L"EstimatedSize", RRF_RT_REG_DWORD);
  ASSERT_TRUE(estimated);
  DWORD kib = 0;
  std::memcpy(&kib, estimated->data(), sizeof kib);
  EXPECT_EQ(kib, 5u);
  // The entries' keys last across a restart.
  for (const std::u16string_view path : {kIconKey, kCommandKey, kClientKey, kUninstallKey}) {
    EXPECT_EQ(lasting_child_refusal(path), ERROR_SUCCESS) << common::utf16_to_utf8_lossy(path);
  }

  auto location = read_install_location(registry);
  ASSERT_TRUE(location);
  ASSERT_TRUE(location->has_value());
  EXPECT_EQ(**location, u"\"C:\\Apps\\Z\\\"");

  auto key = open_key(registry, kUninstallKey, false, sys::kKeyQueryValue);
  ASSERT_TRUE(key);
  auto size = system.query_value(*key, u"EstimatedSize");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->type, sys::kRegDword);
  EXPECT_EQ(size->data, reg_dword(5));
  auto command = system.query_value(*key, u"UninstallString");
  ASSERT_TRUE(command);
  EXPECT_EQ(units_of(command->data), u"\"C:\\Apps\\Z\\uninstall.exe\"\0"s);
  key->reset();

  // Another root's removal leaves the protocol keys; this root's takes them away.
  ASSERT_TRUE(remove_client_keys(registry, u"C:\\Apps\\Other"));
  EXPECT_TRUE(open_key(registry, kCommandKey, false, sys::kKeyQueryValue));
  ASSERT_TRUE(remove_client_keys(registry, u"c:\\apps\\z"));
  auto gone = open_key(registry, kProtocolKey, false, sys::kKeyQueryValue);
  ASSERT_FALSE(gone);
  EXPECT_EQ(sys::win32_code(gone.error()), sys::kErrorFileNotFound);
  auto client = open_key(registry, kClientKey, false, sys::kKeyQueryValue);
  ASSERT_TRUE(client);
  EXPECT_EQ(sys::win32_code(test_support::error_of(system.query_value(*client, u""))),
            sys::kErrorFileNotFound);
  client->reset();

  ASSERT_TRUE(delete_key_tree(registry, kUninstallKey));
  auto absent = read_install_location(registry);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Removing again finds nothing and succeeds.
  EXPECT_TRUE(delete_key_tree(registry, kUninstallKey));
  EXPECT_TRUE(remove_client_keys(registry, u"C:\\Apps\\Z"));
}

TEST_F(RegistryWinTest, ValuesOfEveryShapeReadBackExactly) {
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> odd = {1, 2, 3};
  for (const auto& [type, data] : {std::pair{sys::kRegSz, test_support::value_of(reg_sz(u""))},
                                   std::pair{sys::kRegDword, reg_dword(0xA1B2C3D4)},
                                   std::pair{sys::kRegMultiSz, odd}, std::pair{3u, empty}}) {
    ASSERT_TRUE(set_value_checked(registry, u"Shapes", u"v", type, data));
  }
}

TEST_F(RegistryWinTest, MissingKeysAndValuesReadAsAbsent) {
  auto location = read_install_location(registry);
  ASSERT_TRUE(location);
  EXPECT_FALSE(location->has_value());
  EXPECT_TRUE(delete_key_tree(registry, u"Missing\\Key"));
  EXPECT_FALSE(scratch.exists());
}

TEST(PendingRenamesWin, ADeleteScheduledByMoveFileExReadsBack) {
  sys::WinRegistry system;
  txn::test::ScratchFolder folder{L"pending"};
  const std::wstring file = folder.path() + L"\\scheduled.txt";
  {
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ::CloseHandle(handle);
  }
  const std::wstring renamed_from = folder.path() + L"\\Renamed From.txt";
  ASSERT_TRUE(::MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(::MoveFileExW(renamed_from.c_str(), file.c_str(),
                            MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));

  auto pairs = pending_file_renames(system);
  test_support::drop_pending_renames_with(folder.path());
  ASSERT_TRUE(pairs) << pairs.error().to_string();

  const std::u16string file16(file.begin(), file.end());
  const std::u16string from16(renamed_from.begin(), renamed_from.end());
  bool found_delete = false;
  bool found_rename = false;
  for (const PendingRename& pair : *pairs) {
    // A pending rename's decorated path is under the plain path, not the other way round.
    if (engine::path_is_under(pair.source, file16) && pair.target.empty()) found_delete = true;
    if (engine::path_is_under(pair.source, from16) && engine::path_is_under(pair.target, file16)) {
      found_rename = true;
      // Stored as the system writes it: the NT form, and "!" when the target is replaced.
      EXPECT_TRUE(pair.source.starts_with(u"\\??\\"));
    }
  }
  std::string listed;
  for (const PendingRename& pair : *pairs) {
    listed += common::utf16_to_utf8_lossy(pair.source) + " -> " +
              common::utf16_to_utf8_lossy(pair.target) + "\n";
  }
  EXPECT_TRUE(found_delete) << listed;
  EXPECT_TRUE(found_rename) << listed;
  EXPECT_TRUE(engine::any_rename_under(*pairs, u"c:" + folder.u16().substr(2)));

  auto after = pending_file_renames(system);
  ASSERT_TRUE(after);
  EXPECT_FALSE(engine::any_rename_under(*after, folder.u16()));
}

}  // namespace
}  // namespace txn::registry
