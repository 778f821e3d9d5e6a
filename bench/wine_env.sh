# Shared by scripts/bench and scripts/soak (sourced, bash): builds the Windows programs with the
# Wine test profile, creates a disposable Wine prefix with an install root laid out as an
# installation leaves it, and registers and starts the service with Wine's service control
# manager. The caller sets $out (a folder for logs) and $results (the raw results) before sourcing,
# runs under `set -eEuo pipefail` and sets $step to what it is doing.
#
# A failing command ends the caller with a word: `stopped during "<step>": <command> (<file>,
# line N) exited C` and Wine's last messages, on standard error and appended to the raw results.

# Says why the run ends, on standard error and in the raw results, and ends it.
bench_stop() {  # why
  trap - ERR
  echo "stopped during \"${step:-setup}\": $1" | tee -a "$results" >&2
  local last
  last=$(grep -v '^[[:space:]]*$' "$out/wine-stderr.log" 2>/dev/null | tail -n 3 | tr -d '\r' |
    sed 's/^/  /' || true)
  [ -z "$last" ] || printf "Wine's last messages:\n%s\n" "$last" | tee -a "$results" >&2
  exit 1
}

# Only the script's own shell reports: a failure in a subshell (a pipeline's function, a command
# substitution) reaches it as the failure of the line that started the subshell.
bench_on_error() {  # code file line
  [ "$BASHPID" = "$$" ] || return 0
  local command
  command=$(cat "$out/failed-run" 2>/dev/null || true)
  [ -n "$command" ] || command=$(sed -n "$3{s/^[[:space:]]*//;p}" "$2" 2>/dev/null || true)
  bench_stop "${command:-?} ($2, line $3) exited $1"
}
trap 'bench_on_error $? "${BASH_SOURCE[0]}" "$LINENO"' ERR
trap 'bench_stop "interrupted"' INT TERM

bench_build_windows() {
  cmake --preset windows-e2e >"$out/windows-build.log" 2>&1
  cmake --build --preset windows-e2e -j "${jobs:-8}" \
    --target zelvor-service stand_in_core bench_client bench_echo_server \
    bench_asio_echo_server >>"$out/windows-build.log" 2>&1
  build=$PWD/build/windows-e2e
}

# A fresh prefix, removed with everything in it when the calling script exits.
bench_prefix_up() {
  # By its resolved path, the one scripts/wine-prefix gives the prefix's own programs.
  prefix=$(realpath "$(mktemp -d /tmp/zelvor-bench.XXXXXX)")
  export WINEPREFIX=$prefix WINEDEBUG=-all
  background=()
  trap bench_cleanup EXIT
  ./scripts/wine-prefix "$prefix" >/dev/null
}

bench_cleanup() {
  local pid
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -z "${keeper_pid:-}" ] || kill "$keeper_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  # A process that the Wine server already counts as ended can outlive it: end, by id, whatever
  # still runs with this prefix.
  for pid in $(grep -lsxF "WINEPREFIX=$prefix" --null-data /proc/[0-9]*/environ |
    sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'); do
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$prefix"
}

# The install root (service, stand-in data files, stand-in core, the load client as the install's
# client) and the tools outside it. Copied once, before anything runs from there.
bench_layout_root() {
  root_unix=$prefix/drive_c/Zelvor
  root='C:\Zelvor'
  mkdir -p "$root_unix/resources" "$prefix/drive_c/bench"
  cp "$build/src/bin/service/zelvor-service.exe" "$root_unix/resources/"
  cp tests/managed_v3/private_store/stand_in/{Country.mmdb,geosite.dat,geoip.dat} \
    "$root_unix/resources/"
  cp "$build/tests/stand_in_core/zelvor-mihomo.exe" "$root_unix/"
  cp "$build/tests/bench_tools/zelvor-bench-client.exe" "$root_unix/zelvor-client.exe"
  cp "$build/tests/bench_tools/zelvor-bench-client.exe" \
    "$build/tests/bench_tools/zelvor-bench-echo.exe" "$prefix/drive_c/bench/"
  # Beside the service, so that its identity check expects the same client as the service's.
  cp "$build/tests/bench_tools/zelvor-bench-asio-echo.exe" "$root_unix/resources/"
  client='C:\bench\zelvor-bench-client.exe'  # outside the root: its identity is rejected
  owner="$root\\zelvor-client.exe"            # the install's client: may apply
  echo_exe='C:\bench\zelvor-bench-echo.exe'
  identity_echo_exe="$root\\resources\\zelvor-bench-asio-echo.exe"
  # Wine ends service processes once no ordinary (non-service) process is left in the prefix:
  # one idle echo server keeps the prefix occupied for as long as the run lasts.
  wine "$echo_exe" --pipe '\\.\pipe\zelvor-bench-keeper' --lifetime-s 86400 >/dev/null 2>&1 &
  keeper_pid=$!
}

sc() { wine sc "$@" 2>/dev/null | tr -d '\r'; }
# A Windows program of the prefix, its standard error in the log. A failure is said and recorded
# even where the caller goes on (`failed during "<step>": wine ... exited C`), and its whole
# command line is kept for the report of a step that it ends (that line may be a pipeline).
run() {
  rm -f "$out/failed-run"
  wine "$@" 2>>"$out/wine-stderr.log" | tr -d '\r' || {
    local status=${PIPESTATUS[0]}
    echo "wine $*" >"$out/failed-run"
    echo "failed during \"${step:-setup}\": wine $* exited $status" | tee -a "$results" >&2
    return "$status"
  }
}

# The Linux process id of a process of this prefix whose command line matches.
host_pid_of() {
  local p
  for p in $(pgrep -f "$1" || true); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
      echo "$p"
      return
    fi
  done
}

service_running() { sc query zelvor_service | grep -q RUNNING; }

# Registers the service (own process, demand start) and starts it; a start that does not reach
# RUNNING is reported and tried again, up to three times.
bench_start_service() {
  sc create zelvor_service binpath= "\"$root\\resources\\zelvor-service.exe\"" type= own \
    start= demand displayname= "Zelvor Service" >/dev/null
  local attempt
  for attempt in 1 2 3; do
    sc start zelvor_service >/dev/null
    for _ in $(seq 100); do
      service_running && break
      sc query zelvor_service | grep -q STOPPED && break
      sleep 0.1
    done
    sleep 1
    if service_running; then
      service_host_pid=$(host_pid_of 'zelvor-service.exe')
      wineserver_pid=$(host_pid_of 'wineserver')
      return 0
    fi
    echo "service_start_failed attempt=$attempt $(sc query zelvor_service |
      grep -E 'WIN32_EXIT_CODE|SERVICE_EXIT_CODE' | tr -s ' ' | tr '\n' ' ')" | tee -a "$results" >&2
  done
  return 1
}

machine_load() { echo "machine $1 load1=$(cut -d' ' -f1 /proc/loadavg) cpus=$(nproc)"; }
