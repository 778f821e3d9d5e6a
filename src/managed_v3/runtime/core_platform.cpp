/*
 * Supplies CorePlatform's default readiness attempt by forwarding each call unchanged to the
 * controller client's confirm_ready.
 */
#include "managed_v3/runtime/core_platform.h"

#include "managed_v3/controller/readiness.h"

namespace managed_v3::runtime {

common::async::Awaitable<common::IoResult<void>> CorePlatform::confirm_ready(
    const controller::CoreHandle& core, std::string selected_node, bool rule_mode,
    bool tun_mode) {
  return controller::confirm_ready(core, std::move(selected_node), rule_mode, tun_mode);
}

}  // namespace managed_v3::runtime
