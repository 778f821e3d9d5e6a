/*
 * Chooses the reply-size limit from the request's action. ReadNodes and ReadMetrics have their own
 * limits, and every other action gets the default.
 */
#include "managed_v3/protocol/limits.h"

namespace managed_v3 {

std::size_t reply_limit(const Request& request) {
  switch (request.action()) {
    case RequestAction::ReadNodes:
      return kReadNodesReplyLimit;
    case RequestAction::ReadMetrics:
      return kReadMetricsReplyLimit;
    default:
      return kDefaultReplyLimit;
  }
}

}  // namespace managed_v3
