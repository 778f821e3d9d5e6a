/*
 * The service's process entry: hands the dispatcher call and stderr to run_main.
 */
#include <cstdio>

#include "bin/service/service_main.h"

namespace {
BOOL start_dispatcher(const SERVICE_TABLE_ENTRYW* table) {
  return ::StartServiceCtrlDispatcherW(table);
}
}  // namespace

int main() {
  return service::run_main(&start_dispatcher, stderr);
}
