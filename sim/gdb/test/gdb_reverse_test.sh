#!/usr/bin/env bash
# gdb-multiarch goes back in time on trivane-sim as a user would: reverse-stepi over an interrupt
# entry, reverse-continue to breakpoints and write watchpoints, reverse-finish, the start of the
# history, and the exactness check (reverse_exactness.py): every state of a forward window with
# SysTick and receive interrupts is met again going back.
# usage: gdb_reverse_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs gdb-multiarch
source "$(dirname "$0")/gdb_sim.sh"

expect() { grep -qE -- "$1" "$dir/gdb.out" || fail "gdb's output lacks /$1/"; }

"$sim" --firmware "$firmware" --headless --gdb 0 --serial pty --for 600s > "$dir/sim.out" 2>&1 &
sim_pid=$!
port=
for ((i = 0; i < 200; i++)); do
  port=$(grep -oE 'gdb server on 127\.0\.0\.1:[0-9]+' "$dir/sim.out" | grep -oE '[0-9]+$' || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "the simulator announced no gdb port"
pty=$(grep -oE 'serial port on [^ ]+' "$dir/sim.out" | awk '{print $4}')
[ -n "$pty" ] || fail "the simulator announced no pty"

# By hand first: back over the SysTick entry, to the earlier hit, to the last write. A step back
# that replays from a snapshot may take longer than gdb's 2 s on a loaded machine.
TRIVANE_PTY=$pty timeout 300 gdb-multiarch -batch -nx \
  -ex "set pagination off" \
  -ex "set remotetimeout 60" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "reverse-stepi" \
  -ex "break Tempix_SysTickISR" \
  -ex "continue" \
  -ex "continue" \
  -ex "continue" \
  -ex "echo at the third tick:\\n" \
  -ex "print Tempix_SysTickCount" \
  -ex "reverse-stepi" \
  -ex "echo before its entry:\\n" \
  -ex "print \$xpsr & 0x3f" \
  -ex "stepi" \
  -ex "echo after the entry again:\\n" \
  -ex "print \$pc == Tempix_SysTickISR" \
  -ex "reverse-continue" \
  -ex "echo at the second tick:\\n" \
  -ex "print Tempix_SysTickCount" \
  -ex "delete" \
  -ex "stepi 10" \
  -ex "watch Tempix_SysTickCount" \
  -ex "reverse-continue" \
  -ex "x/i \$pc" \
  -ex "delete" \
  -ex "monitor history" \
  -ex "monitor goto start" \
  -ex "maintenance flush register-cache" \
  -ex "reverse-stepi" \
  -ex "monitor goto end" \
  -ex "maintenance flush register-cache" \
  -ex "source $(dirname "$0")/reverse_exactness.py" \
  -ex "kill" \
  "$firmware" > "$dir/gdb.out" 2>&1 || true

# The lines of gdb's output from the one starting with $1 to the next starting with $2.
section() { sed -n "/^$1/,/^$2/p" "$dir/gdb.out"; }
[[ "$(section 'at the third tick:' 'before its entry:')" == *'= 2'* ]] ||
  fail "the third tick's count is not 2"
[[ "$(section 'before its entry:' 'after the entry again:')" == *'= 0'* ]] ||
  fail "one step back from the handler's first instruction is not in the interrupted code"
[[ "$(section 'after the entry again:' 'at the second tick:')" == *'= true'* ]] ||
  fail "stepping forward again does not enter the handler again"
[[ "$(section 'at the second tick:' 'Hardware watchpoint')" == *'= 1'* ]] ||
  fail "reverse-continue did not stop at the second tick"
expect "Old value = 2"
expect "New value = 1"
expect "str	r3, \[r2, #0\]|str\s+r3"
expect "^history: t=0.000000 s to t="
expect "No more reverse-execution history"
line=$(grep -E '^exactness: [0-9]+ states compared' "$dir/gdb.out" || true)
[ -n "$line" ] || fail "the exactness check did not finish"
echo "ok: $line"
