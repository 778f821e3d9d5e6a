// zelvor-bench-installer: the installer benchmark's Windows side (scripts/bench-installer).
//
//   run --exe PATH --args TEXT         runs a program once and prints its wall time and exit code
//                                      (the installer's runs are timed from here, not from bash)
//   place --payload DIR --root DIR     the placement baseline: the least any durable placement of
//                                      the staged files does on the same volume: list the staged
//                                      tree, create the folders, move each file into place through
//                                      a handle by rename (replacing what is there), flush once
//   delete --root DIR                  the removal baseline: deletes the tree with plain calls
//   costs --dir DIR --count N --journal-bytes B
//                                      the installer's own per-entry steps, each timed N times
//                                      with its code in this process, for splitting an apply
//   noop                               ends at once (the cost of starting a process)
//
// Each command writes its lines of "key=value" pairs (one line, "costs" one per step) to the file
// that "--result PATH" names, or to standard output without it. The script reads the file: under
// Wine, a program that the timed program starts with CREATE_NO_WINDOW can print to this program's
// standard output (the stand-in client that a removal runs does), in any order with its lines.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/win/handles.h"
#include "tests/bench_tools/latency_stats.h"
#include "tests/bench_tools/win/options.h"
#include "tests/common/win/wide_args.h"
#include "txn/fs/durable_write.h"
#include "txn/fs/hard_link.h"
#include "txn/fs/identity.h"
#include "txn/fs/rename_by_handle.h"
#include "txn/fs/stat.h"
#include "txn/sys/win/win_system.h"

namespace {

using bench_tools::win::Options;
using common::win::UniqueHandle;

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::u16string u16(const std::wstring& text) {
  return std::u16string(text.begin(), text.end());
}

// The files and folders below `folder` (relative paths, parents before children).
struct Tree {
  std::vector<std::wstring> folders;
  std::vector<std::wstring> files;
};

bool list_tree(const std::wstring& base, const std::wstring& rel, Tree& tree) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = base + (rel.empty() ? L"" : L"\\" + rel) + L"\\*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return false;
  std::vector<std::wstring> subfolders;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring child = rel.empty() ? name : rel + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      tree.folders.push_back(child);
      subfolders.push_back(child);
    } else {
      tree.files.push_back(child);
    }
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  for (const auto& folder : subfolders) {
    if (!list_tree(base, folder, tree)) return false;
  }
  return true;
}

// The same rename the installer makes: through a DELETE handle, FileRenameInfo with replace.
bool rename_through_handle(const std::wstring& source, const std::wstring& target) {
  UniqueHandle handle(
      ::CreateFileW(source.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return false;
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  return ::SetFileInformationByHandle(handle.get(), FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) != FALSE;
}

// Flushes the volume of `path` ("\\.\C:"); false where the system cannot (Wine).
bool flush_volume(const std::wstring& path) {
  const std::wstring volume = L"\\\\.\\" + path.substr(0, 2);
  UniqueHandle handle(::CreateFileW(volume.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
  return handle && ::FlushFileBuffers(handle.get());
}

int place(const Options& options, std::FILE* out) {
  const std::wstring payload = options.text(L"payload");
  const std::wstring root = options.text(L"root");
  const double start = now_ms();
  Tree tree;
  if (!list_tree(payload, L"", tree)) {
    std::fprintf(out, "baseline_place error=list_failed code=%lu\n", ::GetLastError());
    return 1;
  }
  const double listed = now_ms();
  std::size_t made = 0;
  if (::CreateDirectoryW(root.c_str(), nullptr)) ++made;
  for (const auto& folder : tree.folders) {
    if (::CreateDirectoryW((root + L"\\" + folder).c_str(), nullptr)) {
      ++made;
    } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      std::fprintf(out, "baseline_place error=mkdir_failed code=%lu\n", ::GetLastError());
      return 1;
    }
  }
  for (const auto& file : tree.files) {
    if (!rename_through_handle(payload + L"\\" + file, root + L"\\" + file)) {
      std::fprintf(out, "baseline_place error=rename_failed code=%lu\n", ::GetLastError());
      return 1;
    }
  }
  const double moved = now_ms();
  const bool flushed = flush_volume(root);
  const double end = now_ms();
  std::fprintf(out,
               "baseline_place placed=%zu folders_made=%zu ms=%.1f list_ms=%.1f move_ms=%.1f "
               "flush_ms=%.1f volume_flush=%s\n",
               tree.files.size(), made, end - start, listed - start, moved - listed, end - moved,
               flushed ? "ok" : "unavailable");
  return 0;
}

int remove_tree(const Options& options, std::FILE* out) {
  const std::wstring root = options.text(L"root");
  const double start = now_ms();
  Tree tree;
  if (!list_tree(root, L"", tree)) {
    std::fprintf(out, "baseline_delete error=list_failed code=%lu\n", ::GetLastError());
    return 1;
  }
  for (const auto& file : tree.files) {
    if (!::DeleteFileW((root + L"\\" + file).c_str())) {
      std::fprintf(out, "baseline_delete error=delete_failed code=%lu\n", ::GetLastError());
      return 1;
    }
  }
  for (auto folder = tree.folders.rbegin(); folder != tree.folders.rend(); ++folder) {
    if (!::RemoveDirectoryW((root + L"\\" + *folder).c_str())) {
      std::fprintf(out, "baseline_delete error=rmdir_failed code=%lu\n", ::GetLastError());
      return 1;
    }
  }
  if (!::RemoveDirectoryW(root.c_str())) {
    std::fprintf(out, "baseline_delete error=rmdir_failed code=%lu\n", ::GetLastError());
    return 1;
  }
  std::fprintf(out, "baseline_delete deleted=%zu folders=%zu ms=%.1f\n", tree.files.size(),
               tree.folders.size() + 1, now_ms() - start);
  return 0;
}

int run(const Options& options, std::FILE* out) {
  const std::wstring exe = options.text(L"exe");
  std::wstring command = L"\"" + exe + L"\" " + options.text(L"args");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const double start = now_ms();
  if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    std::fprintf(out, "run error=spawn_failed code=%lu\n", ::GetLastError());
    return 1;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  const double end = now_ms();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  std::fprintf(out, "run ms=%.1f exit=%lu\n", end - start, code);
  return 0;
}

// Times `step` `count` times (each run may prepare its own entry first, untimed).
void measure(std::FILE* out, const char* name, std::size_t count,
             const std::function<bool(std::size_t)>& prepare,
             const std::function<bool(std::size_t)>& step) {
  std::vector<double> us;
  for (std::size_t i = 0; i < count; ++i) {
    if (!prepare(i)) {
      std::fprintf(out, "cost step=%s error=prepare_failed\n", name);
      return;
    }
    const double start = now_ms();
    if (!step(i)) {
      std::fprintf(out, "cost step=%s error=failed\n", name);
      return;
    }
    us.push_back((now_ms() - start) * 1000.0);
  }
  const auto s = bench_tools::summarize(us);
  std::fprintf(out, "cost step=%s count=%zu median_us=%.1f p99_us=%.1f\n", name, s.count, s.median,
               s.p99);
  std::fflush(out);
}

bool write_small_file(const std::wstring& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file && ::WriteFile(file.get(), "cost", 4, &written, nullptr);
}

// The installer's steps per entry, with its own code: the state read of a scan, the
// identity-checked open that precedes every move, the backup hard link of a replaced file, the
// rename by handle, a payload file's flush, and the journal's durable rewrite.
int costs(const Options& options, std::FILE* out) {
  const std::wstring dir = options.text(L"dir");
  const std::size_t count = options.number(L"count", 200);
  const std::size_t journal_bytes = options.number(L"journal-bytes", 4096);
  txn::sys::WinSystem win;
  txn::sys::System system = win.system();
  auto& fs = system.files;
  ::CreateDirectoryW(dir.c_str(), nullptr);
  const auto file = [&](const wchar_t* kind, std::size_t i) {
    return dir + L"\\" + kind + L"-" + std::to_wstring(i);
  };
  const auto no_prepare = [](std::size_t) { return true; };
  const auto prepare_file = [&](const wchar_t* kind) {
    return [&, kind](std::size_t i) { return write_small_file(file(kind, i)); };
  };

  measure(out, "stat_no_follow", count, prepare_file(L"stat"),
          [&](std::size_t i) { return txn::fs::stat_no_follow(fs, u16(file(L"stat", i))).ok(); });
  measure(out, "open_and_verify_identity", count, no_prepare, [&](std::size_t i) {
    const auto path = u16(file(L"stat", i));
    auto state = txn::fs::stat_no_follow(fs, path);
    if (!state) return false;
    auto handle =
        txn::fs::open_no_follow(fs, path, txn::sys::kDelete | txn::sys::kFileReadAttributes);
    return handle && txn::fs::verify_handle_identity(fs, *handle, *state, path).ok();
  });
  measure(out, "backup_hard_link", count, no_prepare, [&](std::size_t i) {
    const auto path = u16(file(L"stat", i));
    auto state = txn::fs::stat_no_follow(fs, path);
    return state &&
           txn::fs::create_hard_link_checked(fs, path, u16(file(L"link", i)), state->id).ok();
  });
  measure(out, "rename_by_handle", count, no_prepare, [&](std::size_t i) {
    auto handle = txn::fs::open_no_follow(fs, u16(file(L"link", i)),
                                          txn::sys::kDelete | txn::sys::kFileReadAttributes);
    return handle && txn::fs::rename_by_handle(fs, *handle, u16(file(L"moved", i)), true).ok();
  });
  measure(out, "flush_file", count, prepare_file(L"flush"), [&](std::size_t i) {
    UniqueHandle handle(::CreateFileW(file(L"flush", i).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    return handle && ::FlushFileBuffers(handle.get());
  });
  const std::string journal(journal_bytes, 'j');
  measure(out, "journal_durable_write", count, no_prepare, [&](std::size_t) {
    return txn::fs::write_file_durably(fs, u16(dir + L"\\txn.json"), txn::fs::as_bytes(journal))
        .ok();
  });
  measure(out, "plain_delete", count, no_prepare,
          [&](std::size_t i) { return ::DeleteFileW(file(L"moved", i).c_str()) != FALSE; });
  return 0;
}

int run_command(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: zelvor-bench-installer run|place|delete|costs|noop [--key value]\n");
    return 2;
  }
  const std::wstring command = argv[1];
  if (command == L"noop") return 0;
  const auto options = Options::parse(argc, argv, 2);
  if (!options) {
    std::fprintf(stderr, "arguments must be --key value pairs\n");
    return 2;
  }
  std::FILE* out = stdout;
  std::FILE* file = nullptr;
  if (options->has(L"result")) {
    file = ::_wfopen(options->text(L"result").c_str(), L"wb");
    if (file == nullptr) {
      std::fprintf(stderr, "cannot open the result file\n");
      return 2;
    }
    out = file;
  }
  int code = 2;
  if (command == L"run") {
    code = run(*options, out);
  } else if (command == L"place") {
    code = place(*options, out);
  } else if (command == L"delete") {
    code = remove_tree(*options, out);
  } else if (command == L"costs") {
    code = costs(*options, out);
  } else {
    std::fprintf(stderr, "unknown command\n");
  }
  // A result that did not reach the file is no result.
  if (file != nullptr && std::fclose(file) != 0) {
    std::fprintf(stderr, "cannot write the result file\n");
    return 2;
  }
  return code;
}

}  // namespace

int main() {
  return run_with_wide_args(run_command);
}
