#pragma once
// Throw-away registry state for the installer's Windows tests under Wine: a key below
// HKLM\Software named with a random tag and deleted with everything below it at the end of the
// test, and the removal of the pending file renames a test scheduled below its scratch folder
// (so that the Wine prefix's PendingFileRenameOperations is left as the test found it).

#include <windows.h>

#include <random>
#include <string>
#include <vector>

namespace test_support {

// Sixteen random lowercase hexadecimal digits.
inline std::wstring random_tag() {
  std::random_device device;
  std::mt19937_64 generator((std::uint64_t{device()} << 32) ^ device() ^ ::GetTickCount64());
  std::uint64_t value = generator();
  std::wstring tag;
  for (int i = 0; i < 16; ++i, value >>= 4) tag.push_back(L"0123456789abcdef"[value & 0xF]);
  return tag;
}

// HKLM\Software\ZelvorTest-<tag>; the whole key tree is deleted when dropped.
class ScratchKey {
 public:
  ScratchKey() : path_(L"Software\\ZelvorTest-" + random_tag()) {}
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;
  ~ScratchKey() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str()); }
  const std::wstring& path() const { return path_; }
  std::u16string path16() const { return std::u16string(path_.begin(), path_.end()); }
  bool exists() const {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
      return false;
    }
    ::RegCloseKey(key);
    return true;
  }

 private:
  std::wstring path_;
};

// Takes every pending rename whose source or target contains `tag` (ASCII case folded) off the
// machine's PendingFileRenameOperations; the value is deleted when nothing else is left in it.
inline void drop_pending_renames_with(const std::wstring& tag) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return;
  }
  const wchar_t* name = L"PendingFileRenameOperations";
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ) {
    std::vector<wchar_t> data(size / 2 + 2, L'\0');
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                           &size) == ERROR_SUCCESS) {
      std::vector<std::wstring> strings;
      for (std::size_t at = 0; at < size / 2;) {
        std::wstring text(data.data() + at);
        at += text.size() + 1;
        strings.push_back(std::move(text));
      }
      while (!strings.empty() && strings.back().empty() && strings.size() % 2 != 0) {
        strings.pop_back();
      }
      const auto lower = [](std::wstring text) {
        for (wchar_t& c : text) c = (c >= L'A' && c <= L'Z') ? c + 32 : c;
        return text;
      };
      std::wstring kept;
      for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
        if (lower(strings[i]).find(lower(tag)) != std::wstring::npos ||
            lower(strings[i + 1]).find(lower(tag)) != std::wstring::npos) {
          continue;
        }
        kept += strings[i] + L'\0' + strings[i + 1] + L'\0';
      }
      if (kept.empty()) {
        ::RegDeleteValueW(key, name);
      } else {
        kept += L'\0';
        ::RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                         static_cast<DWORD>(kept.size() * 2));
      }
    }
  }
  ::RegCloseKey(key);
}

}  // namespace test_support
