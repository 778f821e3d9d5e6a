#pragma once
// The machine-wide mutex that lets one installer run at a time: "Global\Zelvor.ManagedInstaller.
// Transaction.v3", taken without waiting. Once acquired, its handle stays open (and owned) until
// the process ends; a mutex abandoned by an installer that died counts as acquired, since the
// journal, not the mutex, says what that run left behind.

#include <cstdint>
#include <string_view>

#include "txn/sys/program.h"

namespace txn::plan {

inline constexpr std::u16string_view kTransactionMutexName =
    u"Global\\Zelvor.ManagedInstaller.Transaction.v3";

struct MutexAcquisition {
  enum class Kind : std::uint8_t { acquired, busy, failed };
  Kind kind = Kind::failed;
  std::uint32_t error = 0;  // failed: the Windows error
  sys::MutexHandle handle;  // acquired: keep it until the process ends
};

MutexAcquisition acquire_transaction_mutex(sys::Program& program);

}  // namespace txn::plan
