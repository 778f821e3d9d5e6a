#pragma once
// One readiness attempt on a launched core: its version, its reported configuration and the
// selection of the specification's node with read-back. Never waits between requests and never
// retries; its callers repeat it.

#include <string>

#include "common/async/asio.h"
#include "common/io_error.h"
#include "managed_v3/controller/core_handle.h"

namespace managed_v3::controller {

common::async::Awaitable<common::IoResult<void>> confirm_ready(const CoreHandle& core,
                                                               std::string selected_node,
                                                               bool rule_mode, bool tun_mode);

// A version text the service accepts: 1 to 128 bytes, each below 0x80.
bool is_acceptable_version(std::string_view version);

}  // namespace managed_v3::controller
