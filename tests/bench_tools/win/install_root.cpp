/*
 * Reads what the load client inspects in an install root: the core's start log, the store's
 * generation folders and running core processes. Each function reads current state from scratch
 * and keeps nothing between calls, so callers compare two readings (a count before and after, a
 * set before and after) to see what changed.
 */
#include "tests/bench_tools/win/install_root.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

#include "common/win/handles.h"

namespace bench_tools::win {

std::wstring own_folder() {
  std::wstring path(32768, L'\0');
  // GetModuleFileNameW returns the number of characters written, so the resize trims the unused
  // part of the 32768-character buffer.
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  const auto slash = path.find_last_of(L"\\/");
  // A path without any separator yields the current folder ".".
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::vector<CoreStart> read_core_starts(const std::wstring& log_path) {
  std::vector<CoreStart> starts;
  common::win::UniqueHandle file(::CreateFileW(
      log_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return starts;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  std::size_t begin = 0;
  // Only lines ended by a newline are parsed, so a line still being written is skipped; a line
  // missing any of the three fields is dropped too.
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = text.substr(begin, end - begin);
    CoreStart start;
    unsigned long pid = 0;
    unsigned long long created = 0, listening = 0;
    if (std::sscanf(line.c_str(), "pid=%lu created=%llu listening=%llu", &pid, &created,
                    &listening) == 3) {
      starts.push_back({static_cast<DWORD>(pid), created, listening});
    }
  }
  return starts;
}

std::set<std::wstring> generation_folders(const std::wstring& root) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW data;
  const std::wstring pattern = root + L"\\.zelvor-service-v3\\generation-*";
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
  // A missing store, or no match, gives an empty set.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) names.insert(data.cFileName);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return names;
}

std::vector<DWORD> processes_named(const std::wstring& image) {
  std::vector<DWORD> pids;
  common::win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    // Matches the image name only, without its path, and ignores case.
    if (_wcsicmp(entry.szExeFile, image.c_str()) == 0) pids.push_back(entry.th32ProcessID);
  }
  return pids;
}

}  // namespace bench_tools::win
