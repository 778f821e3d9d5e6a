#pragma once
// What identifies a pipe client apart from its handles, and the comparisons the runtime keys its
// leases and client table on.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace managed_v3::identity {

struct ClientFacts {
  std::uint32_t process_id = 0;
  std::uint64_t creation_time = 0;  // FILETIME as one 64-bit value
  std::uint32_t session_id = 0;
  std::vector<std::uint8_t> user_sid;
};

// Same process id, creation time, session and user: a restarted client is another client.
inline bool same_client(const ClientFacts& a, const ClientFacts& b) {
  return a.process_id == b.process_id && a.creation_time == b.creation_time &&
         a.session_id == b.session_id && a.user_sid == b.user_sid;
}

// Same user SID bytes (same length, same bytes).
inline bool same_user(const ClientFacts& a, const ClientFacts& b) {
  return a.user_sid == b.user_sid;
}

// Bounds on what a client's token may report.
inline constexpr std::size_t kMinTokenUserSize = 16;
inline constexpr std::size_t kMaxTokenUserSize = 65536;
inline constexpr std::size_t kMinClientSidLength = 8;
inline constexpr std::size_t kMaxClientSidLength = 1024;

inline bool token_user_size_acceptable(std::size_t size) {
  return size >= kMinTokenUserSize && size <= kMaxTokenUserSize;
}
inline bool client_sid_length_acceptable(std::size_t length) {
  return length >= kMinClientSidLength && length <= kMaxClientSidLength;
}
// Token information buffers are allocated in whole 8-byte words so the structures in them are
// aligned.
inline std::size_t rounded_up_to_8(std::size_t size) {
  return (size + 7) / 8 * 8;
}

}  // namespace managed_v3::identity
