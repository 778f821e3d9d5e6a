#include "managed_v3/protocol/error_code.h"

namespace managed_v3 {

std::string_view wire_name(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // Only a value forged by a cast can be out of range; it still gets a real name.
  return index < kErrorCodeCount ? kErrorCodeWireNames[index] : kErrorCodeWireNames[21];
}

}  // namespace managed_v3
