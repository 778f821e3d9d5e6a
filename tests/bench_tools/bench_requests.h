#pragma once
// What the benchmark and soak programs send: request texts in the client's object form, a
// managed specification of any size that passes validation, frames, and the malformed frames
// the service must close without a reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "managed_v3/protocol/spec.h"
#include "managed_v3/protocol/tokens.h"

namespace bench_tools {

// A valid specification of `nodes` nodes (1 to 1024) cycling through the five kinds; node names
// are "node-0", "node-1", ...; the first node is selected.
managed_v3::ManagedRuntimeSpec bench_spec(std::size_t nodes, bool smart_split = true);

std::string capabilities_request(std::uint64_t request_id);
std::string status_request(std::uint64_t request_id);
std::string apply_request(std::uint64_t request_id, const managed_v3::StateToken& expected,
                          const managed_v3::ManagedRuntimeSpec& spec, std::uint32_t lease_ttl_ms);
std::string renew_request(std::uint64_t request_id, const managed_v3::StopToken& expected);
std::string stop_request(std::uint64_t request_id, const managed_v3::StopToken& expected);
std::string read_nodes_request(std::uint64_t request_id, const managed_v3::StateToken& expected);
std::string select_node_request(std::uint64_t request_id, const managed_v3::StateToken& expected,
                                std::string_view node);
// A well-formed status request that names another protocol number.
std::string status_request_for_protocol(std::uint64_t request_id, std::uint32_t protocol);

// The 4-byte little-endian length followed by the body.
std::string frame(std::string_view body);

// A request frame the service must end without a reply.
struct MalformedFrame {
  std::string name;
  std::string bytes;  // everything the client writes before it waits for the pipe to close
};
std::vector<MalformedFrame> malformed_frames();

}  // namespace bench_tools
