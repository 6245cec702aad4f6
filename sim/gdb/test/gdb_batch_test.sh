#!/usr/bin/env bash
# A batch gdb-multiarch session against `trivane-sim --gdb`: breaks at encoder_update, reads
# encoderIdx, continues to the next scan, watches encoderIdx change, writes a register, resets
# the board from gdb and kills the target, which ends the simulator.
# usage: gdb_batch_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs gdb-multiarch
source "$(dirname "$0")/gdb_sim.sh"

start_gdb_sim "$firmware"

# The image carries debug information, so variables are read by name.
idx='encoderIdx'
ticks='Tempix_SysTickCount'
timeout 60 gdb-multiarch -batch -nx \
  -ex "set pagination off" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "break encoder_update" \
  -ex "continue" \
  -ex "print/d $idx" \
  -ex "print/d $ticks" \
  -ex "shell sleep 1" \
  -ex "print/d $ticks" \
  -ex "continue" \
  -ex "print/d $idx" \
  -ex "delete" \
  -ex "watch $idx" \
  -ex "continue" \
  -ex "print/d $idx" \
  -ex "delete" \
  -ex "set var \$r7 = 0x1234abcd" \
  -ex "print/x \$r7" \
  -ex "monitor reset" \
  -ex "maintenance flush register-cache" \
  -ex "print/x \$pc" \
  -ex "print/x \$sp" \
  -ex "x/2xw 0" \
  -ex "kill" \
  "$firmware" > "$dir/gdb.out" 2>&1 || true

expect() {
  if ! grep -qE -- "$1" "$dir/gdb.out"; then
    echo "FAIL: gdb's output lacks /$1/:"
    cat "$dir/gdb.out"
    echo "--- simulator:"
    cat "$dir/sim.out"
    exit 1
  fi
}
expect "Breakpoint 1, encoder_update \\(\\) at .*dialscan.cpp:[0-9]+"
# At the first scan the start-up drawing has left encoderIdx at 3; the scan after it sees 0.
expect '^\$1 = 3$'
# Virtual time stands still while the target is halted: no tick in a second of wall time.
ticks1=$(grep -oE '^\$2 = [0-9]+$' "$dir/gdb.out" | grep -oE '[0-9]+$' || true)
expect "^\\\$3 = $ticks1\$"
expect '^\$4 = 0$'
expect "Hardware watchpoint 2: encoderIdx"
expect "New value = 1"
expect '^\$5 = 1$'
expect '^\$6 = 0x1234abcd$'
expect "reset: the board is back at power-on"
# After the reset pc and sp are the reset vector's, as words 1 and 0 of flash hold them.
vector=$(grep -A1 '^0x0' "$dir/gdb.out" | grep -oE '0x[0-9a-f]{8}' | tail -2 || true)
sp=$(echo "$vector" | sed -n 1p)
reset=$(echo "$vector" | sed -n 2p)
expect "^\\\$8 = $(printf '0x%x' "$sp")\$"
expect "^\\\$7 = $(printf '0x%x' $((reset & ~1)))\$"
expect "\[Inferior 1 \(Remote target\) killed\]"

# Killing the target ends the run.
for ((i = 0; i < 200; i++)); do
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$sim_pid" 2>/dev/null; then
  echo "FAIL: the simulator still runs after gdb killed the target"
  exit 1
fi
wait "$sim_pid" && status=0 || status=$?
sim_pid=
[ "$status" = 0 ] || { echo "FAIL: the simulator exited with $status"; cat "$dir/sim.out"; exit 1; }
grep -q "debugger killed the target" "$dir/sim.out" || { cat "$dir/sim.out"; exit 1; }
echo "ok: break, read, continue, watch, register write, reset and kill through gdb-multiarch"
echo "ok: tick count held at $ticks1 through a second of wall time while halted"
