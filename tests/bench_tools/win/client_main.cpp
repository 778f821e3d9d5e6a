// The load client of the benchmarks and the soak (see scripts/bench and scripts/soak):
//
//   zelvor-bench-client COMMAND [--key value]...
//
//   reply-size  --request capabilities|status                 size of the service's reply
//   latency     --request K --count N [--baseline-pipe P] [--identity-baseline-pipe Q]
//                                                             sequential round trips, in turns
//   throughput  --request K --clients C --seconds T [--baseline-pipe P]
//               [--identity-baseline-pipe Q] [--rounds R]
//   sample      [--pid P]                                     CPU time, private bytes, handles
//   idle        --seconds S [--pid P]                         the same over an idle period
//   apply       --nodes N --repeat R [--replace 1] [--idle-seconds S]   (as zelvor-client.exe)
//   core-kills  --count N --nodes N                                     (as zelvor-client.exe)
//   soak        --count N [--silent-every K] [--seed S]       (from outside the install root)
//   tcp-table   --count N                                     cost of reading the TCP table
//   check-cost  --count N [--root R]                          the service's identity and file
//                                                             checks, step by step (as
//                                                             zelvor-client.exe)
//
// Every command takes --pipe (default the service's pipe).

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <string>

#include "tests/bench_tools/win/commands.h"

#include "tests/common/win/wide_args.h"

namespace {

int run(int argc, wchar_t** argv) {
  using namespace bench_tools::win;
  if (argc < 2) {
    std::fprintf(stderr, "usage: zelvor-bench-client COMMAND [--key value]...\n");
    return 2;
  }
  const auto options = Options::parse(argc, argv, 2);
  if (!options) {
    std::fprintf(stderr, "options are --key value pairs\n");
    return 2;
  }
  const std::wstring command = argv[1];
  if (command == L"reply-size") return command_reply_size(*options);
  if (command == L"latency") return command_latency(*options);
  if (command == L"throughput") return command_throughput(*options);
  if (command == L"sample") return command_sample(*options);
  if (command == L"idle") return command_idle(*options);
  if (command == L"apply") return command_apply(*options);
  if (command == L"core-kills") return command_core_kills(*options);
  if (command == L"soak") return command_soak(*options);
  if (command == L"tcp-table") return command_tcp_table(*options);
  if (command == L"check-cost") return command_check_cost(*options);
  std::fprintf(stderr, "unknown command %ls\n", command.c_str());
  return 2;
}

}  // namespace

int main() {
  return run_with_wide_args(run);
}
