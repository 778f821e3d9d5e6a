/*
 * Creates or opens the named mutex and tries it once without waiting, mapping the outcome to
 * acquired, busy or failed.
 */
#include "txn/plan/transaction_mutex.h"

namespace txn::plan {

MutexAcquisition acquire_transaction_mutex(sys::Program& program) {
  MutexAcquisition out;
  auto mutex = program.create_mutex(sys::Path(kTransactionMutexName));
  if (!mutex) {
    out.error = mutex.error().os_error;
    return out;
  }
  // A zero timeout makes a held mutex report timeout at once, which becomes busy. Only acquired or
  // abandoned moves the handle out to the caller.
  const sys::MutexWait wait = program.wait_mutex(*mutex, 0);
  switch (wait.kind) {
    case sys::MutexWait::Kind::acquired:
    case sys::MutexWait::Kind::abandoned:
      out.kind = MutexAcquisition::Kind::acquired;
      out.handle = std::move(*mutex);
      break;
    case sys::MutexWait::Kind::timeout:
      out.kind = MutexAcquisition::Kind::busy;
      break;
    case sys::MutexWait::Kind::failed:
      out.error = wait.error;
      break;
  }
  return out;
}

}  // namespace txn::plan
