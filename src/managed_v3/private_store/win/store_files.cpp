/*
 * Implements the store's checked file operations on top of the trusted walk and the owner and DACL
 * check. New folders get a private, non-inheritable descriptor and are then reopened through the
 * walk, so a folder that already existed faces the same checks. Files are written under their
 * pending name with CREATE_NEW, moved into place without replacing anything, and reopened
 * privately. Reads walk the path again, cap the size, and compare the SHA-256 before handing back
 * bytes. Each success returns the walk's handle chain for the caller to keep.
 */
#include "managed_v3/private_store/win/store_files.h"

#include <limits>

#include "managed_v3/private_store/store_layout.h"
#include "managed_v3/private_store/win/sha256.h"
#include "managed_v3/private_store/win/trusted_walk.h"

namespace managed_v3::private_store {
namespace {

using common::fail;
using common::win::UniqueHandle;

// This is the reparse-tag bit that marks a name surrogate, such as a symbolic link or junction,
// which points to another location.
constexpr DWORD kNameSurrogateBit = 0x20000000;
// Each ReadFile or WriteFile request is at most 1 MiB, so it always fits the API's DWORD length.
constexpr DWORD kIoChunk = 1u << 20;

SECURITY_ATTRIBUTES not_inheritable(const SecurityDescriptor& descriptor) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor.get();
  // Handles created with these attributes are not inherited by child processes.
  attributes.bInheritHandle = FALSE;
  return attributes;
}

bool is_real_folder(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return false;
  }
  // A file is refused even if it passes the other checks.
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  const bool name_surrogate = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                              (info.ReparseTag & kNameSurrogateBit) != 0;
  // Name-surrogate reparse points are refused so the folder cannot stand for somewhere else. Other
  // reparse points pass.
  return !name_surrogate;
}

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kIoChunk));
    DWORD written = 0;
    // A partial write moves the view forward by the amount actually written. A write of zero bytes
    // counts as failure, so the loop cannot spin forever.
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Trusted walk of the path and the private check on its last handle.
StoreResult<HeldHandles> open_private(const std::wstring& path) {
  auto chain = open_trusted(path);
  if (!chain) return fail(ErrorCode::UnsafeStorage);
  // An empty chain is refused before back() is called on it.
  if (chain->empty() || !check_owner_and_acl(chain->back(), AclMode::private_only)) {
    return fail(ErrorCode::UnsafeStorage);
  }
  return chain;
}

}  // namespace

StoreResult<HeldHandles> create_private_dir(const std::wstring& path) {
  auto descriptor = private_security();
  if (!descriptor) return fail(ErrorCode::UnsafeStorage);
  SECURITY_ATTRIBUTES attributes = not_inheritable(*descriptor);
  // An existing folder is accepted here. Any other creation failure ends the call.
  if (!::CreateDirectoryW(path.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(ErrorCode::UnsafeStorage);
  }
  // An existing folder keeps its own descriptor and is judged by the checks below.
  auto chain = open_trusted(path);
  if (!chain || chain->empty()) return fail(ErrorCode::UnsafeStorage);
  // Checks the last handle in the chain, which belongs to the folder itself.
  if (!is_real_folder(chain->back())) return fail(ErrorCode::UnsafeStorage);
  if (!check_owner_and_acl(chain->back(), AclMode::private_only)) {
    return fail(ErrorCode::UnsafeStorage);
  }
  return chain;
}

StoreResult<HeldHandles> write_atomically(const std::wstring& destination, std::string_view bytes) {
  const std::wstring temporary = pending_path(destination);
  auto descriptor = private_security();
  if (!descriptor) return fail(ErrorCode::UnsafeStorage);
  SECURITY_ATTRIBUTES attributes = not_inheritable(*descriptor);
  {
    // CREATE_NEW fails if a pending file is already there. The handle is closed at the end of this
    // block, before the move, because its sharing mode lacks FILE_SHARE_DELETE.
    UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes,
                                    CREATE_NEW,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(ErrorCode::UnsafeStorage);
    // The flush runs before the move, so the content is on disk before the destination name
    // appears.
    if (!write_all(file.get(), bytes) || !::FlushFileBuffers(file.get())) {
      return fail(ErrorCode::UnsafeStorage);
    }
  }
  // Without MOVEFILE_REPLACE_EXISTING: an existing destination is never replaced.
  if (!::MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return fail(ErrorCode::UnsafeStorage);
  }
  // The handles returned come from a fresh walk and a private check of the destination, not from
  // the write handle.
  return open_private(destination);
}

StoreResult<VerifiedFileBytes> read_verified(const std::wstring& path,
                                             std::string_view expected_digest,
                                             std::uint64_t size_cap) {
  // A failed walk is the only UnsafeStorage result. Every later failure is ResourceMismatch.
  auto chain = open_trusted(path);
  if (!chain) return fail(ErrorCode::UnsafeStorage);

  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(ErrorCode::ResourceMismatch);
  LARGE_INTEGER size{};
  // The size is checked before anything is allocated. With a cap of 1048576, a file of 1048577
  // bytes fails without being read. An empty file reads nothing and is judged only by its digest.
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > size_cap ||
      static_cast<std::uint64_t>(size.QuadPart) > std::numeric_limits<std::size_t>::max()) {
    return fail(ErrorCode::ResourceMismatch);
  }
  VerifiedFileBytes result;
  result.bytes.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t filled = 0;
  while (filled < result.bytes.size()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(result.bytes.size() - filled, kIoChunk));
    DWORD read = 0;
    // A read of zero bytes before the buffer is full means end of file, and is treated as a
    // mismatch.
    if (!::ReadFile(file.get(), result.bytes.data() + filled, chunk, &read, nullptr) || read == 0) {
      return fail(ErrorCode::ResourceMismatch);  // failed, or the file shrank under us
    }
    filled += read;
  }
  const auto digest = sha256_hex(result.bytes);
  // The comparison is an exact string match, so an expected digest in uppercase hex never matches.
  if (!digest || *digest != expected_digest) return fail(ErrorCode::ResourceMismatch);
  // The walk's handles travel with the bytes, so the caller holds the path that was verified.
  result.held = std::move(chain).value();
  return result;
}

}  // namespace managed_v3::private_store
