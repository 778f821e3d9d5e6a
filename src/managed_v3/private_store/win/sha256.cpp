/*
 * Computes a SHA-256 digest with the CNG provider. The steps are: open the algorithm, create a
 * hash object, feed the bytes in chunks, finish, and format the result as lowercase hex. Locals
 * are destroyed in reverse order, so on every early return the Hash holder releases its handle
 * before the Provider holder closes the algorithm.
 */
#include "managed_v3/private_store/win/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <array>
#include <limits>

#include "managed_v3/private_store/integrity.h"

namespace managed_v3::private_store {
namespace {

bool succeeded(NTSTATUS status) {
  // Non-negative NTSTATUS values are success or informational codes. Only negative values are
  // errors.
  return status >= 0;
}

struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  ~Provider() {
    if (handle != nullptr) ::BCryptCloseAlgorithmProvider(handle, 0);
  }
};

struct Hash {
  BCRYPT_HASH_HANDLE handle = nullptr;
  ~Hash() {
    if (handle != nullptr) ::BCryptDestroyHash(handle);
  }
};

}  // namespace

std::optional<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
  Provider provider;
  if (!succeeded(
          ::BCryptOpenAlgorithmProvider(&provider.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  Hash hash;
  if (!succeeded(::BCryptCreateHash(provider.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) {
    return std::nullopt;
  }
  // BCryptHashData takes a ULONG length, so each chunk is capped at half its maximum, 2147483647
  // bytes. A 5 GiB input is fed as 2147483647, 2147483647 and 1073741826 bytes. An empty input
  // skips the loop and hashes zero bytes.
  constexpr std::size_t kChunk = std::numeric_limits<ULONG>::max() / 2;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    const std::size_t length = std::min(kChunk, bytes.size() - offset);
    // The cast is needed only because the API declares its input pointer non-const.
    if (!succeeded(::BCryptHashData(hash.handle, const_cast<PUCHAR>(bytes.data() + offset),
                                    static_cast<ULONG>(length), 0))) {
      return std::nullopt;
    }
  }
  // A SHA-256 digest is 32 bytes, which is 64 hexadecimal characters.
  std::array<std::uint8_t, 32> digest{};
  if (!succeeded(::BCryptFinishHash(hash.handle, digest.data(), digest.size(), 0))) {
    return std::nullopt;
  }
  return to_lower_hex(digest);
}

}  // namespace managed_v3::private_store
