#pragma once
// A fresh folder on drive C of the Wine prefix for one test, removed with what is left in it when
// the test ends; short paths, as Wine wants them.

#include <windows.h>

#include <string>

namespace txn::test {

class ScratchFolder {
 public:
  explicit ScratchFolder(const wchar_t* tag) {
    static int counter = 0;
    path_ = L"C:\\zt-" + std::wstring(tag) + L"-" + std::to_wstring(::GetCurrentProcessId()) +
            L"-" + std::to_wstring(++counter);
    ::CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchFolder() { remove_tree(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::wstring& path() const { return path_; }
  std::u16string u16() const { return std::u16string(path_.begin(), path_.end()); }
  std::u16string operator/(const wchar_t* name) const {
    const std::wstring full = path_ + L"\\" + name;
    return std::u16string(full.begin(), full.end());
  }

 private:
  // Verbatim paths, so that names the Win32 parser would reshape ("a.", "nul") go too.
  static void remove_tree(const std::wstring& folder) {
    if (folder.rfind(L"\\\\?\\", 0) != 0) return remove_tree(L"\\\\?\\" + folder);
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring child = folder + L"\\" + name;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
          remove_tree(child);
        } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          ::RemoveDirectoryW(child.c_str());
        } else {
          ::DeleteFileW(child.c_str());
        }
      } while (::FindNextFileW(find, &data));
      ::FindClose(find);
    }
    ::RemoveDirectoryW(folder.c_str());
  }

  std::wstring path_;
};

inline std::wstring wide(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

}  // namespace txn::test
