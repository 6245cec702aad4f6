#!/usr/bin/env bash
# A failing script with --stop-on-fail waits where it failed for gdb-multiarch, which steps back
# from there through the script's run (its serial line given again from the log); when the
# debugger goes, trivane-sim ends with the script's failure.
# usage: gdb_stop_on_fail_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs gdb-multiarch
source "$(dirname "$0")/gdb_sim.sh"

expect() { grep -qE -- "$1" "$dir/gdb.out" || fail "gdb's output lacks /$1/"; }

cat > "$dir/fails.txt" <<'SCRIPT'
wait 3.5s
send "42\r"
until row 0 "42" within 100ms
expect row 0 "43"
SCRIPT
"$sim" --firmware "$firmware" --script "$dir/fails.txt" --gdb 0 --stop-on-fail \
  > "$dir/sim.out" 2>&1 &
sim_pid=$!
port=
for ((i = 0; i < 400; i++)); do
  port=$(grep -oE 'gdb server on 127\.0\.0\.1:[0-9]+' "$dir/sim.out" | grep -oE '[0-9]+$' || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "the failed script waits for no debugger"
grep -q "stopped where it failed" "$dir/sim.out" || fail "no word of where the script stopped"

timeout 120 gdb-multiarch -batch -nx \
  -ex "set pagination off" \
  -ex "set remotetimeout 60" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "monitor history" \
  -ex "break *InterruptRX" \
  -ex "reverse-continue" \
  -ex "echo at the CR:\\n" \
  -ex "print uartStrCount" \
  -ex "reverse-continue" \
  -ex "echo at the 2:\\n" \
  -ex "print uartStrCount" \
  -ex "reverse-continue" \
  -ex "echo at the 4:\\n" \
  -ex "print uartStrCount" \
  -ex "print (char)uartString[0]" \
  -ex "delete" \
  -ex "detach" \
  "$firmware" > "$dir/gdb.out" 2>&1 || true
code=0
wait "$sim_pid" || code=$?
sim_pid=

expect "^history: t=0.000000 s to t=3.5"
section() { sed -n "/^$1/,/^$2/p" "$dir/gdb.out"; }
[[ "$(section 'at the CR:' 'at the 2:')" == *'= 2 '* ]] || fail "at the CR the count is not 2"
[[ "$(section 'at the 2:' 'at the 4:')" == *'= 1 '* ]] || fail "at the 2 the count is not 1"
[[ "$(sed -n '/^at the 4:/,$p' "$dir/gdb.out")" == *'= 0 '* ]] || fail "at the 4 the count is not 0"
[ "$code" = 1 ] || fail "trivane-sim ended with $code, not the failed script's 1"
grep -q "^FAIL " "$dir/sim.out" || fail "no FAIL line"
echo "ok: the failed script waited for gdb, which stepped back to each character"
