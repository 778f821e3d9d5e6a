#pragma once
// The written form of the two state tokens, shared by the reply writer and the installer's
// request writer: an object with the keys in declared order.

#include "managed_v3/protocol/tokens.h"

namespace managed_v3 {

// {"service_instance":...,"generation":...,"intent_epoch":...} through a json::Writer.
template <class Writer>
[[nodiscard]] bool write_state_token(Writer& w, const StateToken& token) {
  return w.begin_map() && w.key("service_instance") && w.write_str(token.service_instance) &&
         w.key("generation") && w.write_u64(token.generation) && w.key("intent_epoch") &&
         w.write_u64(token.intent_epoch) && w.end_map();
}

// {"service_instance":...,"intent_epoch":...} through a json::Writer.
template <class Writer>
[[nodiscard]] bool write_stop_token(Writer& w, const StopToken& token) {
  return w.begin_map() && w.key("service_instance") && w.write_str(token.service_instance) &&
         w.key("intent_epoch") && w.write_u64(token.intent_epoch) && w.end_map();
}

}  // namespace managed_v3
