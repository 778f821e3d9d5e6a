#!/usr/bin/env bash
# scripts/wine-prefix over stand-in Wine programs (no Wine needed): a prefix counts as made only once
# its creation ended, a cut or failed creation's processes are ended and only what it put there is
# deleted (whatever its entries' names hold), a creation's try that runs out of time is ended once,
# a folder holding anybody else's entries (a stray file named like either of the script's marks
# included) is refused untouched and not stopped, --check fails at once when the prefix is down,
# --stop ends only Wine's programs of this prefix (their WINEPREFIX compared whole), the prefix may be
# given by a relative path or through a symbolic link but not by one that holds a newline, and a
# symbolic link in the place of a file of the script's own is refused with nothing written through it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$(cd "$here/../.." && pwd)/scripts/wine-prefix
# Everything the test makes goes into one new folder, the only one it deletes at the end: without
# one, it stops here, before it sets anything that deletes.
made=$(mktemp -d "${TMPDIR:-/tmp}/wine-prefix-test.XXXXXX") && [ -n "$made" ] && [ -d "$made" ] || {
  echo "FAILED: mktemp made no temporary folder in ${TMPDIR:-/tmp}"
  exit 1
}
# The script names the prefix by its resolved path, which the checks below compare with.
work=$(cd "$made" && pwd -P) && [ -n "$work" ] && [ "$work" -ef "$made" ] || {
  echo "FAILED: cannot resolve the temporary folder $made"
  rmdir -- "$made"
  exit 1
}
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
# A creation fails while a Wine program of the prefix still runs (a server left from an earlier
# creation would serve this one too). With STUB_WINEBOOT_FAILS set, it fails after it started the
# prefix's server; with STUB_WINEBOOT_HANGS set, it never ends.
cat >"$stubs/wineboot" <<'STUB'
#!/usr/bin/env bash
here=$(dirname "$0")
[ -z "${STUB_WINEBOOT_HANGS:-}" ] || exec "$here/wine-loader" 600
for environ in $(grep -lsxF --null-data "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ); do
  pid=${environ#/proc/}; pid=${pid%/environ}
  if [ "$(readlink "/proc/$pid/exe")" = "$here/wine-loader" ]; then
    echo "process $pid of the prefix still runs" >&2
    exit 1
  fi
done
mkdir -p "$WINEPREFIX/drive_c/windows" "$WINEPREFIX/dosdevices" && echo reg >"$WINEPREFIX/system.reg"
if [ -n "${STUB_WINEBOOT_FAILS:-}" ]; then
  (exec -a wineserver "$here/wine-loader" 600 </dev/null >/dev/null 2>&1 &)
  exit 3
fi
STUB
# Each 'wineserver -k' is counted, by its prefix, in the test folder's wineserver-k.log.
cat >"$stubs/wineserver" <<'STUB'
#!/usr/bin/env bash
[ "$1" = -k ] || exit 0
echo "$WINEPREFIX" >>"$(dirname "$0")/../wineserver-k.log"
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
ended() {
  ! alive "$1"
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

# Without a temporary folder of its own the test stops at once and deletes nothing: run from a
# folder of its own where mktemp fails (a TMPDIR that does not exist) or makes no folder (a
# stand-in mktemp that prints nothing), it fails, says why, and leaves that folder whole.
if [ -z "${WINE_PREFIX_TEST_NESTED:-}" ]; then
  nested=$work/nested
  mkdir -p "$nested/ran-in" "$nested/bin"
  printf '#!/bin/sh\nexit 0\n' >"$nested/bin/mktemp" && chmod +x "$nested/bin/mktemp"
  for how in "TMPDIR that does not exist" "mktemp that makes no folder"; do
    echo keep >"$nested/ran-in/keep"
    case $how in
      TMPDIR*) set -- env TMPDIR="$nested/none" ;;
      *) set -- env PATH="$nested/bin:$PATH" ;;
    esac
    out=$(cd "$nested/ran-in" &&
      WINE_PREFIX_TEST_NESTED=1 timeout 300 "$@" bash "$here/${0##*/}" 2>&1)
    check "with a $how the test fails at once and says so" \
      test $? -ne 0 -a -n "$(grep -x 'FAILED: mktemp made no temporary folder in .*' <<<"$out")"
    check "with a $how the folder it ran in is whole" test -f "$nested/ran-in/keep"
  done
  set --
fi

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

# A creation that was cut: its Wine program that still runs is ended, what it put there is deleted
# and the prefix made again; the script's own log stays.
r=$work/p3
# The script's own mark: a made prefix's creation-ended is that mark renamed.
mkdir -p "$r/drive_c/half" && cp "$p/creation-ended" "$r/creation-started" &&
  echo "earlier try" >"$r/start-attempts.log"
echo partial >"$r/system.reg"
env WINEPREFIX="$r" "$stubs/wine-loader" 600 &
left=$!
disown $!
start "$r"
check "the cut creation's Wine program was ended" ended "$left"
check "what the cut creation left is gone" test ! -e "$r/drive_c/half"
check "the script's log is kept" grep -q "earlier try" "$r/start-attempts.log"
check "a made prefix after a cut creation" test -f "$r/creation-ended"

# A creation that fails: said, its processes ended and what it made deleted; the next start makes
# the prefix.
f=$work/p5
out=$(STUB_WINEBOOT_FAILS=1 timeout 60 "$script" "$f" 2>&1)
check "a failed creation fails and says so" \
  test $? -ne 0 -a -n "$(grep "'wineboot -i' failed with exit code 3" <<<"$out")"
check "the failed creation's processes were ended" test -z "$(wine_processes_of "$f")"
check "what the failed creation made is gone" test ! -e "$f/drive_c" -a ! -e "$f/creation-started"
start "$f" >/dev/null
check "the next start makes the prefix" test -f "$f/creation-ended"

# A folder that holds anybody else's entries and no prefix of the script's: refused and left as it
# was, and a stop of it leaves it so too, its Wine programs and its file keeper.pid included.
s=$work/p4
mkdir -p "$s/drive_c" && echo mine >"$s/notes.txt" && echo reg >"$s/system.reg"
env WINEPREFIX="$s" "$stubs/wine-loader" 600 &
foreign=$!
disown $!
others="${others:-} $foreign"
echo "$foreign" >"$s/keeper.pid"
listing() { (cd "$1" && find . -printf '%p %s %T@\n' | sort); }
before=$(listing "$s")
out=$("$script" "$s" 2>&1)
check "a folder with foreign entries is refused" test $? -ne 0 -a -n "$(grep 'did not make' <<<"$out")"
check "the refused folder is as it was" test "$(listing "$s")" = "$before"
check "nothing was started in it" test "$(wine_processes_of "$s")" = "$foreign"
check "--stop of a folder with no prefix of the script's succeeds" "$script" --stop "$s"
check "the folder it did not stop is as it was" test "$(listing "$s")" = "$before"
check "its Wine program still runs" alive "$foreign"

# A folder whose file creation-started is not the script's mark (empty, or holding anything else),
# beside another entry: not taken for a cut creation of the script's, but refused and left as it
# was, and a stop of it leaves it so too.
n=0
for content in "" "a note of mine"; do
  n=$((n + 1))
  m=$work/p8-$n
  mkdir -p "$m" && printf '%s' "$content" >"$m/creation-started" && echo mine >"$m/notes.txt"
  before=$(listing "$m")
  out=$("$script" "$m" 2>&1)
  check "a folder with a stray creation-started ($n) is refused" \
    test $? -ne 0 -a -n "$(grep 'did not make' <<<"$out")"
  check "the folder with a stray creation-started ($n) is as it was" test "$(listing "$m")" = "$before"
  "$script" --stop "$m" >/dev/null 2>&1
  check "a stop leaves the folder with a stray creation-started ($n) as it was" \
    test "$(listing "$m")" = "$before"
done

# A cut creation beside an entry it made whose name holds a newline (first, alone or last) or other
# odd characters: the restart deletes that entry with the rest of what the creation made, and keeps
# the folder itself, the script's log and what lies beside the folder. A name read back line by line
# gives an empty line for its newline, which names the folder itself.
echo beside >"$work/beside-the-prefixes"
n=0
for name in $'\nodd' $'\n' $'odd\n' $'-rf \n*' $' a b*?[x]\\c'; do
  n=$((n + 1))
  c=$work/p9-$n
  mkdir -p "$c/drive_c/half" "$c/$name" && echo inside >"$c/$name/file" &&
    cp "$p/creation-ended" "$c/creation-started" && echo "earlier try" >"$c/start-attempts.log"
  timeout 60 "$script" "$c" >/dev/null 2>&1
  check "a restart beside an odd entry ($n) succeeds" test $? -eq 0
  check "the odd entry ($n) is gone" test ! -e "$c/$name" -a ! -L "$c/$name"
  check "the rest of the cut creation ($n) is gone" test ! -e "$c/drive_c/half"
  check "the folder of the cut creation ($n) is kept and made" test -f "$c/creation-ended"
  check "the script's log beside the odd entry ($n) is kept" grep -qs "earlier try" "$c/start-attempts.log"
  check "what lies beside the folder ($n) is kept" grep -qx beside "$work/beside-the-prefixes"
done

# A folder whose file creation-ended is not the script's mark (empty, or holding anything else),
# beside another entry, a Wine program of anybody's and a file keeper.pid naming it: not taken for a
# made prefix. A stop leaves it as it was, its program running; a start is refused, writes nothing
# into it and starts nothing; --check fails.
n=0
for content in "" "a note of mine"; do
  n=$((n + 1))
  e=$work/p10-$n
  mkdir -p "$e" && printf '%s' "$content" >"$e/creation-ended" && echo mine >"$e/notes.txt"
  env WINEPREFIX="$e" "$stubs/wine-loader" 600 &
  foreign=$!
  disown $!
  others="${others:-} $foreign"
  # Counted as a Wine program of the folder once it runs as one.
  for _ in $(seq 600); do [ -n "$(wine_processes_of "$e")" ] && break; sleep 0.1; done
  echo "$foreign" >"$e/keeper.pid"
  before=$(listing "$e")
  "$script" --stop "$e" >/dev/null 2>&1
  check "a stop leaves the folder with a stray creation-ended ($n) as it was" \
    test "$(listing "$e")" = "$before"
  check "a stop leaves the Wine program beside a stray creation-ended ($n) running" alive "$foreign"
  out=$(timeout 60 "$script" "$e" 2>&1)
  check "a folder with a stray creation-ended ($n) is refused" \
    test $? -ne 0 -a -n "$(grep 'did not make' <<<"$out")"
  check "the folder with a stray creation-ended ($n) is as it was, with no FIFO" \
    test "$(listing "$e")" = "$before" -a ! -e "$e/keep-alive"
  check "nothing was started beside a stray creation-ended ($n)" \
    test "$(wine_processes_of "$e")" = "$foreign"
  "$script" --check "$e" >/dev/null 2>&1
  check "--check fails on the folder with a stray creation-ended ($n)" test $? -ne 0
done

# A creation whose every try runs out of time, in a prefix with a Wine program that comes back as
# soon as it is ended: each try is ended once. The start keeps aside, after each step, the time of
# one end of the prefix's processes; a second end would take the start past its limit. A copy of
# the script whose creation step and waits for the processes' end take a second keeps it short.
short=$work/wine-prefix-short
sed -e 's/^create_limit=240 /create_limit=1 /' \
  -e 's/wait_for 30 no_wine_processes/wait_for 1 no_wine_processes/' \
  -e 's/wait_for 10 no_wine_processes/wait_for 1 no_wine_processes/' "$script" >"$short"
chmod +x "$short"
if check "the short copy has its three shorter limits" \
  test "$(diff "$script" "$short" | grep -c '^>')" -eq 3; then
  h=$work/p7
  (while :; do env WINEPREFIX="$h" "$stubs/wine-loader" 600; done) </dev/null >/dev/null 2>&1 &
  comes_back=$!
  disown $!
  others="${others:-} $comes_back"
  for _ in $(seq 100); do [ -n "$(wine_processes_of "$h")" ] && break; sleep 0.1; done
  out=$(STUB_WINEBOOT_HANGS=1 timeout 150 "$short" "$h" 2>&1)
  check "a creation whose tries all run out of time fails and says so" \
    test $? -ne 0 -a -n "$(grep "did not end in 3 tries" <<<"$out")"
  kill -KILL "$comes_back"
  for pid in $(wine_processes_of "$h"); do kill -KILL "$pid"; done
  check "each of its 3 tries ran out of time" \
    test "$(grep -c 'creating the prefix did not end within' "$h/start-attempts.log")" -eq 3
  check "each timed-out try was ended once" \
    test "$(grep -cxF "$h" "$work/wineserver-k.log")" -eq 3
fi

# A prefix given by a relative path, and through a symbolic link: it comes up, and each form finds
# the same prefix.
(cd "$work" && timeout 60 "$script" p6 >/dev/null)
check "a start by a relative path comes up" test -f "$work/p6/creation-ended"
check "--check by the relative path passes" bash -c 'cd "$1" && "$2" --check p6' - "$work" "$script"
ln -s p6 "$work/link6"
check "--check through a symbolic link passes" "$script" --check "$work/link6"
check "a start through a symbolic link is a no-op" "$script" "$work/link6"
check "one keeper runs" test "$(wine_processes_of "$work/p6" | wc -l)" -eq 2
check "--stop through a symbolic link succeeds" "$script" --stop "$work/link6"
check "the prefix's Wine programs ended" test -z "$(wine_processes_of "$work/p6")"

# A path that holds a newline, last (where $(...) would drop it) or inside, given or reached through
# a symbolic link, is refused by a start, --check and --stop alike: the up prefix its first line
# names stays up, and nothing is made.
ln -s "$r"$'\n' "$work/link-to-newline"
n=0
for path in "$r"$'\n' "$r"$'\nx' "$work/link-to-newline"; do
  n=$((n + 1))
  for mode in start --check --stop; do
    args=("$mode" "$path")
    [ "$mode" != start ] || args=("$path")
    out=$(timeout 60 "$script" "${args[@]}" 2>&1)
    check "a path with a newline ($n) is refused by $mode, and said so" \
      test $? -ne 0 -a -n "$(grep 'holds a newline' <<<"$out")"
    check "the prefix of its first line ($n, $mode) is still up" "$script" --check "$r"
    check "nothing was made at the path with a newline ($n, $mode)" test ! -e "$path"
  done
done

# A process's WINEPREFIX is compared whole, not as a pattern each line of which would match on its
# own: shown by a copy of the script that lets a path with a newline through. Its --stop of a made
# prefix whose path's first line is the path of another, up, prefix leaves that other prefix up.
lax=$work/wine-prefix-lax
sed '/^case .*holds a newline/d' "$script" >"$lax"
chmod +x "$lax"
if check "the lax copy lacks its newline refusal alone" \
  test "$(diff "$script" "$lax" | grep -c '^<')" -eq 1; then
  w=$r$'\nmarked'
  mkdir -p "$w" && cp "$p/creation-ended" "$w/"
  "$lax" --stop "$w" >/dev/null 2>&1
  check "a stop of a prefix whose path's first line names another leaves that one up" \
    "$script" --check "$r"
  check "the other prefix's Wine programs still run" test "$(wine_processes_of "$r" | wc -l)" -eq 2
fi

# A file of the script's own in the folder that is a symbolic link, here to a file beside the folder
# that does not exist, is refused (by a stop, its lock file) and nothing is written through it: the
# file it points to is not made, and nothing is started.
n=0
for row in "start keeper.lock empty" "start keeper.lock made" "--stop keeper.lock made" \
  "start keeper.pid made" "start no-crash-debugger made" "start no-crash-debugger.reg made"; do
  read -r mode name folder <<<"$row"
  n=$((n + 1))
  d=$work/p13-$n
  mkdir -p "$d"
  [ "$folder" = empty ] || cp "$p/creation-ended" "$d/"
  ln -s "$work/outside-$n" "$d/$name"
  args=("$mode" "$d")
  [ "$mode" != start ] || args=("$d")
  out=$(timeout 60 "$script" "${args[@]}" 2>&1)
  check "a symbolic link $name ($n, $folder folder) is refused by $mode, and said so" \
    test $? -ne 0 -a -n "$(grep 'is a symbolic link' <<<"$out")"
  check "nothing was written through the link $name ($n)" test ! -e "$work/outside-$n" -a -L "$d/$name"
  check "nothing was started beside the link $name ($n)" test -z "$(wine_processes_of "$d")"
done

[ "$failures" -eq 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
