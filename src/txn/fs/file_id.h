#pragma once
// A file's 128-bit id: the 16-byte FileId field of FILE_ID_INFO read big-endian (the first stored
// byte is the most significant). Its 32-digit lowercase hexadecimal form, used by the journal,
// lists the stored bytes in their stored order. The volume serial is not part of it.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace txn::fs {

struct FileId {
  std::uint64_t high = 0;  // stored bytes 0 to 7
  std::uint64_t low = 0;   // stored bytes 8 to 15

  static FileId from_bytes(const std::array<std::uint8_t, 16>& bytes);
  std::array<std::uint8_t, 16> bytes() const;

  auto operator<=>(const FileId&) const = default;
};

// Exactly 32 lowercase hexadecimal digits, most significant first.
std::string to_hex(const FileId& id);

}  // namespace txn::fs
