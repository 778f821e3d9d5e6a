/*
 * Turns a refused bounded write into an IoResult failure carrying invalid_frame.
 */
#include "managed_v3/policy/bounded_writer.h"

#include "managed_v3/policy/frame_errors.h"

namespace managed_v3::policy {

common::IoResult<void> BoundedWriter::write_all(std::string_view bytes) {
  if (!write(bytes)) return common::fail(invalid_frame());
  return {};
}

}  // namespace managed_v3::policy
