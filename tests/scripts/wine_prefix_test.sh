#!/usr/bin/env bash
# scripts/wine-prefix over stand-in Wine programs (no Wine needed): a prefix counts as made only once
# its creation ended, a cut creation is made again by deleting only what it put there, a folder
# holding anybody else's entries is refused untouched, --check fails at once when the prefix is
# down, and --stop ends only Wine's programs of this prefix.
set -uo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-prefix
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-prefix-test.XXXXXX")
stubs=$work/bin
mkdir -p "$stubs"
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# A start the rest depends on, bounded: a script that cannot find its prefix's programs would wait
# for them up to its own limit.
start() {
  if ! timeout 60 "$script" "$1"; then
    echo "FAILED: starting the prefix $1"
    exit 1
  fi
}

# Wine's programs stand in as a copy of sleep whose name begins with "wine", so that they are
# told apart as Wine's by their executable, as the real loader and server are.
cp "$(command -v sleep)" "$stubs/wine-loader"
cat >"$stubs/wineboot" <<'STUB'
#!/usr/bin/env bash
mkdir -p "$WINEPREFIX/drive_c/windows" "$WINEPREFIX/dosdevices" && echo reg >"$WINEPREFIX/system.reg"
STUB
cat >"$stubs/wineserver" <<'STUB'
#!/usr/bin/env bash
[ "$1" = -k ] || exit 0
for environ in $(grep -lsxF --null-data "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ); do
  pid=${environ#/proc/}; pid=${pid%/environ}
  [ "$(readlink "/proc/$pid/exe")" = "$(dirname "$0")/wine-loader" ] && kill -KILL "$pid"
done
exit 0
STUB
cat >"$stubs/wine" <<'STUB'
#!/usr/bin/env bash
here=$(dirname "$0")
if [ "$*" = cmd.exe ]; then
  # The first process boots the prefix: its services start, and it waits on its input.
  (exec -a 'C:\windows\system32\services.exe' "$here/wine-loader" 600 </dev/null >/dev/null 2>&1 &)
  exec -a cmd.exe "$here/wine-loader" 600
fi
exit 0
STUB
chmod +x "$stubs"/*
export PATH=$stubs:$PATH

# True while the process $1 runs (an ended one may stay a zombie where nothing reaps orphans).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# The processes of Wine's stand-in programs that run in the prefix $1.
wine_processes_of() {
  local environ pid
  for environ in $(grep -lsxF --null-data "WINEPREFIX=$1" /proc/[0-9]*/environ); do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$stubs/wine-loader" ] && alive "$pid" &&
      echo "$pid"
  done
}
cleanup() {
  local p
  for p in "$work"/p*; do "$script" --stop "$p" >/dev/null 2>&1; done
  for p in ${others:-}; do kill -KILL "$p" 2>/dev/null; done
  # Whatever a failed run left of the stand-in programs.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$stubs/wine-loader" ] && kill -KILL "${p#/proc/}"
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A new folder: made, marked as made only at the end, kept up. Its name read as a pattern would
# match the next prefix's too.
p=$work/p.1
start "$p"
check "it is marked made" test -f "$p/creation-ended" -a ! -e "$p/creation-started"
check "--check passes while its keeper runs" "$script" --check "$p"
check "starting it again is a no-op" "$script" "$p"
check "one keeper runs" test "$(wine_processes_of "$p" | wc -l)" -eq 2

# --stop ends only Wine's programs of this prefix: not another prefix's, not another program that
# has the prefix in its environment.
q=$work/px1
start "$q" >/dev/null
env WINEPREFIX="$p" sleep 600 &
disown $!
others="$! $(wine_processes_of "$q")"
check "--stop succeeds" "$script" --stop "$p"
check "the prefix's Wine programs ended" test -z "$(wine_processes_of "$p")"
for pid in $others; do check "process $pid of others still runs" alive "$pid"; done
out=$("$script" --check "$p" 2>&1)
check "--check fails at once on a stopped prefix, and says so" \
  test $? -ne 0 -a -n "$(grep 'not up' <<<"$out")"

# A creation that was cut: what it put there is deleted and the prefix made again; the script's
# own log stays.
r=$work/p3
mkdir -p "$r/drive_c/half" && : >"$r/creation-started" && echo "earlier try" >"$r/start-attempts.log"
echo partial >"$r/system.reg"
start "$r"
check "what the cut creation left is gone" test ! -e "$r/drive_c/half"
check "the script's log is kept" grep -q "earlier try" "$r/start-attempts.log"
check "a made prefix after a cut creation" test -f "$r/creation-ended"

# A folder that holds anybody else's entries and no prefix of the script's: refused, untouched.
s=$work/p4
mkdir -p "$s/drive_c" && echo mine >"$s/notes.txt" && echo reg >"$s/system.reg"
out=$("$script" "$s" 2>&1)
check "a folder with foreign entries is refused" test $? -ne 0 -a -n "$(grep 'did not make' <<<"$out")"
check "its entries are untouched" test "$(cat "$s/notes.txt")" = mine -a -d "$s/drive_c"
check "nothing was started in it" test -z "$(wine_processes_of "$s")"
check "it is not marked made" test ! -e "$s/creation-ended" -a ! -e "$s/creation-started"

[ "$failures" -eq 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
