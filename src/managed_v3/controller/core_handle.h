#pragma once
// Everything a controller request needs to reach one running core, whether that core generation
// is still the one in force, and the clock that all of its requests' times are read from.
// Immutable once built; shared by the runtime's core slot and every request in flight.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/clock.h"
#include "common/io_error.h"
#include "managed_v3/controller/core_process_view.h"

namespace managed_v3::controller {

// Created true by a launch; the runtime clears it once when it gives the generation up.
using GenerationFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kSecretLength = 64;
inline constexpr std::size_t kMaxNodeNames = 1024;

class CoreHandle {
 public:
  using NodeNames = std::set<std::string, std::less<>>;

  // Checks, in order: port not 0, secret of 64 hexadecimal digits, 1 to 1024 names, every name
  // clean, no name twice, a clock given ("controller_failed" for each); then the generation must
  // be alive ("controller_generation_cancelled").
  static common::IoResult<std::shared_ptr<const CoreHandle>> create(
      std::uint16_t port, std::shared_ptr<const CoreProcessView> process, std::string secret,
      GenerationFlag generation, std::vector<std::string> node_names,
      std::shared_ptr<common::async::Clock> clock);

  // Alive while the generation flag is set and the process still runs (flag read first).
  common::IoResult<void> check_alive() const;
  // Success when the name is one of the node names, byte for byte; else "controller_failed".
  common::IoResult<void> require_node(std::string_view name) const;
  bool has_node(std::string_view name) const { return node_names_.contains(name); }

  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }
  // Ordered by byte-wise comparison.
  const NodeNames& node_names() const { return node_names_; }
  const CoreProcessView& process() const { return *process_; }
  // The runtime's clock: every deadline, period and window of a request to this core runs on it.
  common::async::Clock& clock() const { return *clock_; }

 private:
  CoreHandle() = default;

  std::uint16_t port_ = 0;
  std::string secret_;
  NodeNames node_names_;
  std::shared_ptr<const CoreProcessView> process_;
  GenerationFlag generation_;
  std::shared_ptr<common::async::Clock> clock_;
};

}  // namespace managed_v3::controller
