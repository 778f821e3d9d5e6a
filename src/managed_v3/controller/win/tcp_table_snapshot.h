#pragma once
// The system's IPv4 TCP table with owning process ids (GetExtendedTcpTable).

#include <vector>

#include "common/io_error.h"
#include "managed_v3/controller/tcp_row.h"

namespace managed_v3::controller {

// Every failure, a table over 4 MiB and a table that grew between the two calls included, is
// "controller_failed".
common::IoResult<std::vector<TcpRow>> tcp_table_snapshot();

}  // namespace managed_v3::controller
