/*
 * Implements the lease checks and time arithmetic: whom a lease or hold blocks, wall-clock
 * deadlines in 100-ns system units, and the remaining time by both clocks.
 */
#include "managed_v3/runtime/lease.h"

#include <algorithm>
#include <limits>

namespace managed_v3::runtime {

bool Lease::blocks_caller(const std::optional<Lease>& lease,
                          const std::optional<PreviousOwnerHold>& hold, const Client& caller,
                          Instant now) {
  // A running hold blocks only other users; the holder's own user goes on to the lease check.
  if (hold && now < hold->until && caller.user_sid() != hold->user_sid) return true;
  if (lease && lease->live()) {
    if (lease->owner->same_client(caller)) return false;
    // Another client's live lease blocks only while its owner's process lives.
    return lease->owner->is_alive();
  }
  return false;
}

std::uint64_t wall_deadline_after(std::uint64_t system_time, std::chrono::milliseconds ttl) {
  // Multiplying milliseconds by 10000 gives 100-ns units: a 5000 ms TTL adds 50,000,000, and a
  // negative TTL adds nothing.
  const auto units = static_cast<std::uint64_t>(std::max<std::int64_t>(ttl.count(), 0)) * 10000;
  if (system_time > std::numeric_limits<std::uint64_t>::max() - units) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return system_time + units;
}

std::uint32_t lease_remaining_ms(const Lease& lease, Instant now, std::uint64_t system_time) {
  // Flooring each remainder and taking the smaller one equals flooring the smaller remainder.
  const std::uint64_t monotonic_ms =
      lease.deadline > now
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(lease.deadline - now).count())
          : 0;
  const std::uint64_t wall_ms =
      lease.wall_deadline > system_time ? (lease.wall_deadline - system_time) / 10000 : 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::min(monotonic_ms, wall_ms), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace managed_v3::runtime
