/*
 * Builds and recognizes the fixed foreign-identity error, matched by its text and the absence of
 * an OS code.
 */
#include "txn/fs/errors.h"

namespace txn::fs {

common::IoError foreign_identity_error() {
  return common::io_error(common::IoErrorKind::other, kForeignIdentity);
}

bool is_foreign_identity(const common::IoError& error) {
  return error.os_error == 0 && error.text == kForeignIdentity;
}

}  // namespace txn::fs
