#pragma once
// The store's checked file operations: private folders, atomic writes and verified reads. Every
// path they return handles for was opened through the trusted walk and checked in private mode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "managed_v3/private_store/win/security.h"

namespace managed_v3::private_store {

// Creates the folder with the private descriptor, or takes the existing one, and proves it is a
// real folder with the private owner and DACL; unsafe_storage otherwise.
StoreResult<HeldHandles> create_private_dir(const std::wstring& path);

// Writes the bytes to the destination's temporary name (which must not exist), flushes it and
// moves it to the destination (which must not exist either: it is never replaced). A temporary
// file left behind by a failure stays for the generation's release to remove.
StoreResult<HeldHandles> write_atomically(const std::wstring& destination, std::string_view bytes);

struct VerifiedFileBytes {
  std::vector<std::uint8_t> bytes;
  HeldHandles held;
};

// Reads the whole file through the trusted walk when it is at most `size_cap` bytes and its
// SHA-256 is `expected_digest`: unsafe_storage when the walk fails, resource_mismatch otherwise.
StoreResult<VerifiedFileBytes> read_verified(const std::wstring& path,
                                             std::string_view expected_digest,
                                             std::uint64_t size_cap);

}  // namespace managed_v3::private_store
