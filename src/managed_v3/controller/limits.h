#pragma once
// Time-outs and body limits of the controller requests.

#include <chrono>
#include <cstdint>

namespace managed_v3::controller {

inline constexpr std::chrono::milliseconds kRequestTimeout{2000};
inline constexpr std::chrono::milliseconds kMetricsTimeout{3000};
inline constexpr std::chrono::milliseconds kProbeExtraTime{5000};

inline constexpr std::uint64_t kSmallAnswerLimit = 4096;
inline constexpr std::uint64_t kConfigLimit = 65536;
// The group GLOBAL lists every node, so reading it back needs room for as many names as the
// node list does (up to 1024 names of up to 1024 bytes each).
inline constexpr std::uint64_t kSelectionLimit = 2097152;
inline constexpr std::uint64_t kNodeListLimit = 2097152;
inline constexpr std::uint64_t kConnectionListLimit = 4194304;

}  // namespace managed_v3::controller
