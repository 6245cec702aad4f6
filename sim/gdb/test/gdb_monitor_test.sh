#!/usr/bin/env bash
# gdb-multiarch with trivane.gdb against `trivane-sim --gdb`: the OpenOCD monitor words and the
# board's own. After `monitor reset halt`, a snapshot restored and `monitor halt`, `info
# registers` shows the board's new registers (trivane.gdb has gdb read them again); a knob turned
# and a text sent from gdb reach the firmware as the board runs; a failed word stops the script.
# usage: gdb_monitor_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs gdb-multiarch
source "$(dirname "$0")/gdb_sim.sh"
settings=$(dirname "$0")/../trivane.gdb

start_gdb_sim "$firmware"
# A command file stops at the first command that fails.
printf 'monitor turn 5 1\necho --not reached\\n\n' > "$dir/failing.gdb"

timeout 60 gdb-multiarch -batch -nx -x "$settings" \
  -ex "set pagination off" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "break encoder_update" \
  -ex "continue" \
  -ex "echo --scan\n" -ex "info registers pc sp" \
  -ex "monitor snapshot save at-scan" \
  -ex "monitor reset halt" \
  -ex "echo --reset\n" -ex "info registers pc sp" \
  -ex "x/2xw 0" \
  -ex "monitor snapshot restore at-scan" \
  -ex "echo --restored\n" -ex "info registers pc sp" \
  -ex "monitor snapshot list" \
  -ex "delete" \
  -ex "monitor turn 0 1" \
  -ex "watch encoders[0].counterValue" \
  -ex "continue" \
  -ex "delete" \
  -ex "monitor send \"hi\\r\"" \
  -ex "watch uartStrCount" \
  -ex "continue" \
  -ex "delete" \
  -ex "monitor screen" \
  -ex "monitor resume" \
  -ex "monitor halt" \
  -ex "echo --halted\n" -ex "info registers pc" \
  -ex "monitor reset run" \
  -ex "monitor halt" \
  -x "$dir/failing.gdb" \
  "$firmware" > "$dir/gdb.out" 2>&1 || true

expect() { grep -qE -- "$1" "$dir/gdb.out" || fail "gdb's output lacks /$1/"; }
# The registers shown after each word, by the echo before them.
after() { sed -n "/^--$1\$/,/^--/p" "$dir/gdb.out"; }
expect "Breakpoint 1, encoder_update"
after scan | grep -qE '^pc +0x[0-9a-f]+ +0x[0-9a-f]+ <encoder_update' || fail "no pc at the scan"
scan_sp=$(after scan | awk '$1 == "sp" { print $2 }')
# The reset vector: sp and pc from flash words 0 and 1.
vector=$(grep -E '^0x0 <[A-Za-z_]+>:' "$dir/gdb.out" | grep -oE '0x[0-9a-f]{8}' || true)
sp0=$(printf '0x%x' "$(echo "$vector" | sed -n 1p)")
pc0=$(printf '0x%x' $(($(echo "$vector" | sed -n 2p) & ~1)))
after reset | grep -qE "^pc +$pc0 +$pc0 <Reset_Handler" || fail "info registers after reset halt: not the reset vector's pc $pc0"
after reset | grep -qE "^sp +$sp0 " || fail "info registers after reset halt: not the reset vector's sp $sp0"
after restored | grep -qE '^pc +0x[0-9a-f]+ +0x[0-9a-f]+ <encoder_update' || fail "info registers after the restore: not back at the scan"
after restored | grep -qE "^sp +$scan_sp " || fail "sp after the restore is not the scan's $scan_sp"
expect "snapshot: 1 of 8 kept: at-scan"
# The knob turned from gdb is counted by the firmware; the text sent is received.
expect "New value = 32769"
grep -A3 "^Hardware watchpoint 3: uartStrCount" "$dir/gdb.out" | grep -qF "New value = 1 '\\001'" ||
  fail "the text sent from gdb was not received"
expect '^\|Trivane Dial Monitor\|$'
# The halt names the pc that info registers then shows.
halt_pc=$(grep -oE 'halt: the board halted at pc 0x[0-9a-f]+' "$dir/gdb.out" | grep -oE '0x[0-9a-f]+$' || true)
[ -n "$halt_pc" ] || fail "monitor halt named no pc"
after halted | grep -qE "^pc +$(printf '0x%x' "$halt_pc") " || fail "info registers after halt is not the pc $halt_pc the halt named"
expect "reset run: the board is back at power-on and runs"
# A failed word is an error to gdb: the batch script stops there.
expect "turn: knob 5 is out of range 0 to 2"
expect "Protocol error with Rcmd"
grep -q -- "--not reached" "$dir/gdb.out" && fail "the script went on after a failed monitor word"
echo "ok: reset halt, restore and halt show the new registers; turn, send and screen reach the board"
