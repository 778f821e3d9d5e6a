/*
 * Builds the debug form outermost first; for example, the chain [root, ctx] gives "ctx\n\nCaused
 * by:\n    root".
 */
#include "common/error_chain.h"

namespace common {

std::string ErrorChain::debug() const {
  std::string out;
  for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
    if (!out.empty()) out += it == texts_.rbegin() + 1 ? "\n\nCaused by:\n    " : "\n    ";
    out += *it;
  }
  return out;
}

}  // namespace common
