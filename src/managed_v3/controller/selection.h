#pragma once
// Node selection in the core's group "GLOBAL", always with a read-back, and reading the
// selection alone. Only names of the handle's node set are sent or accepted.

#include <string>
#include <string_view>

#include "common/async/asio.h"
#include "common/io_error.h"
#include "managed_v3/controller/core_handle.h"

namespace managed_v3::controller {

// The body of the selection request: {"name":"<node>"} with quotes and backslashes escaped.
std::string selection_body(std::string_view node);

// Switches GLOBAL to `node` and reads the selection back; it must name `node` byte for byte.
common::async::Awaitable<common::IoResult<void>> select_node(const CoreHandle& core,
                                                             std::string node);

// The node GLOBAL uses now; always one of the handle's node names.
common::async::Awaitable<common::IoResult<std::string>> read_selection(const CoreHandle& core);

}  // namespace managed_v3::controller
