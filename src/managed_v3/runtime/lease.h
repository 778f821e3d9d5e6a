#pragma once
// The lease on the running core, the previous owner's hold after a lease ended, and the lease's
// remaining time. All of it lives in the runtime state and is read under the state lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/clock.h"
#include "managed_v3/runtime/client.h"

namespace managed_v3::runtime {

using Instant = common::async::Clock::Instant;

inline constexpr std::uint32_t kMinLeaseTtlMs = 5000;
inline constexpr std::uint32_t kMaxLeaseTtlMs = 300000;
inline constexpr auto kPreviousOwnerHold = std::chrono::seconds(60);

// The previous owner's user keeps priority for a while after its lease was ended by a stop.
struct PreviousOwnerHold {
  std::vector<std::uint8_t> user_sid;
  Instant until;
};

struct Lease {
  std::chrono::milliseconds ttl{0};
  Instant deadline;
  // System time (100-ns units since 1601) at which the lease ends, whatever the monotonic clock
  // says: a lease ends by whichever clock runs out first.
  std::uint64_t wall_deadline = 0;
  std::shared_ptr<const Client> owner;
  bool expired = false;
  bool stop_issued = false;

  // A lease is live while it is not marked expired.
  bool live() const { return !expired; }

  // Whether the caller may not act on the runtime now: another user's hold is running, or a live
  // lease belongs to another client whose process still lives.
  static bool blocks_caller(const std::optional<Lease>& lease,
                            const std::optional<PreviousOwnerHold>& hold, const Client& caller,
                            Instant now);
};

// now + ttl on the system time scale, saturating instead of wrapping.
std::uint64_t wall_deadline_after(std::uint64_t system_time, std::chrono::milliseconds ttl);

// What remains of the lease by both clocks, the smaller of the two, in whole milliseconds, at
// most 4294967295.
std::uint32_t lease_remaining_ms(const Lease& lease, Instant now, std::uint64_t system_time);

}  // namespace managed_v3::runtime
