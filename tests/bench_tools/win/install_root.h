#pragma once
// What the load client looks at in the install root it runs from: the stand-in core's start
// log, the generation folders of the private store, and running core processes.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace bench_tools::win {

// One line of the stand-in core's start log: its process id, its creation time and the time its
// controller began to listen (system time, 100-ns units).
struct CoreStart {
  DWORD pid = 0;
  std::uint64_t created = 0;
  std::uint64_t listening = 0;
};

// The folder of this executable: the install root when the client runs as zelvor-client.exe.
std::wstring own_folder();

// Every complete line of the log, oldest first.
std::vector<CoreStart> read_core_starts(const std::wstring& log_path);

// Names of the folders "generation-*" in the root's private store.
std::set<std::wstring> generation_folders(const std::wstring& root);

// Process ids of running processes whose image name is `image` (compared without case).
std::vector<DWORD> processes_named(const std::wstring& image);

}  // namespace bench_tools::win
