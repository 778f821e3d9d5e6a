#pragma once
// Names and paths of the service's own folders under the install root, and of the files in a
// generation folder. Paths are Windows paths held as wide text; nothing here touches the disk.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace managed_v3::private_store {

inline constexpr std::wstring_view kLogsFolderName = L"service-logs";
inline constexpr std::wstring_view kLifecycleLogName = L"lifecycle-v3.log";
inline constexpr std::wstring_view kStoreFolderName = L".zelvor-service-v3";
inline constexpr std::wstring_view kCoreExecutableName = L"zelvor-mihomo.exe";
inline constexpr std::wstring_view kConfigFileName = L"managed.yaml";

// Every file the store or the core may leave in a generation folder: the written files, their
// temporary names and the core's cache database. Removed in this order on release.
inline constexpr std::array<std::wstring_view, 11> kGenerationFileNames = {
    L"managed.yaml", L"managed.pending", L"Country.mmdb", L"Country.pending",
    L"geoip.dat",    L"geoip.pending",   L"geosite.dat",  L"geosite.pending",
    L"cache.db",     L"cache.db-shm",    L"cache.db-wal"};

// "generation-", the number in decimal, "-" and the first 16 characters of the random text.
std::wstring generation_folder_name(std::uint64_t generation, std::string_view random_hex);

// The folder part of a path, or nothing for a path that names a root (or has no folder part).
// Separators are '\' and '/'; trailing separators are ignored.
std::optional<std::wstring> parent_path(std::wstring_view path);

// The folder joined with one name.
std::wstring join_path(std::wstring_view folder, std::wstring_view name);

// The destination's temporary name: the file name's extension (after its last dot) replaced by
// "pending", or ".pending" appended when the name has none.
std::wstring pending_path(std::wstring_view destination);

}  // namespace managed_v3::private_store
