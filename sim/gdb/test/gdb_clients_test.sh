#!/usr/bin/env bash
# gdb-multiarch against `trivane-sim --gdb` the way users meet it: a gdb killed while the target
# is halted on an always-inserted breakpoint, a second gdb turned away, the next gdb at once,
# register reads, odd and unmapped breakpoints, `load` surviving `monitor reset`, a lockup, quick
# reconnects and a kill.
# usage: gdb_clients_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs gdb-multiarch
source "$(dirname "$0")/gdb_sim.sh"
holder_pid=
gdb1_pid=
test_cleanup() { pids="$gdb1_pid $holder_pid"; }

# expect FILE REGEX, refute FILE REGEX
expect() { grep -qE -- "$2" "$dir/$1" || fail "$1 lacks /$2/"; }
refute() { ! grep -qE -- "$2" "$dir/$1" || fail "$1 has /$2/"; }
wait_for() {
  for ((i = 0; i < 400; i++)); do
    grep -qE -- "$2" "$dir/$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no /$2/ in $1 after 20 s"
}

# The image with another start-up text, for `load`.
python3 - "$firmware" "$dir/loaded.elf" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
assert b"Trivane Dial Monitor" in data
open(sys.argv[2], "wb").write(data.replace(b"Trivane Dial Monitor", b"Loaded by gdb  load "))
EOF

start_gdb_sim "$firmware"

# 1. A gdb halts the target on an always-inserted breakpoint and is then killed.
mkfifo "$dir/gdb1.in"
sleep 600 > "$dir/gdb1.in" &
holder_pid=$!
gdb-multiarch -nx -q "$firmware" < "$dir/gdb1.in" > "$dir/gdb1.out" 2>&1 &
gdb1_pid=$!
printf '%s\n' "set pagination off" "set confirm off" "set breakpoint always-inserted on" \
  "target remote 127.0.0.1:$port" "break encoder_update" "continue" > "$dir/gdb1.in"
wait_for gdb1.out 'Breakpoint 1, encoder_update'

# 2. A second gdb meanwhile is told why it cannot connect.
timeout 30 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" \
  > "$dir/second.out" 2>&1 || true
expect second.out 'serves one debugger at a time'

kill -9 "$gdb1_pid"
wait "$gdb1_pid" 2>/dev/null || true
gdb1_pid=

# 3. The next gdb connects at once and finds the board free of the first one's breakpoint.
timeout 60 gdb-multiarch -batch -nx \
  -ex "set pagination off" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "info breakpoints" \
  -ex "watch Tempix_SysTickCount" \
  -ex "set debug remote 1" \
  -ex "continue" \
  -ex "set debug remote 0" \
  -ex "delete" \
  -ex "x/xw 0xe000e010" \
  -ex "x/xw 0xe000ed00" \
  -ex "x/xw 0x40040100" \
  -ex "x/xw 0x40060340" \
  -ex "monitor time" \
  -ex "set breakpoint always-inserted on" \
  -ex "break *0x20000f01" \
  -ex "delete" \
  -ex "break *0x60000000" \
  -ex "delete" \
  -ex "set breakpoint always-inserted off" \
  -ex "load" \
  -ex "monitor reset" \
  -ex "compare-sections" \
  -ex "break encoder_update" \
  -ex "continue" \
  -ex "delete" \
  -ex "set \$sp = 0x30000000" \
  -ex "set \$pc = 0x30000000" \
  -ex "continue" \
  -ex "detach" \
  "$dir/loaded.elf" > "$dir/gdb2.out" 2>&1 || true

expect sim.out 'debugger disconnected; removed the 1 breakpoint it had set; target runs on'
expect gdb2.out '^No breakpoints or watchpoints\.$'
expect gdb2.out 'Hardware watchpoint 1: Tempix_SysTickCount'
expect gdb2.out 'New value = '
# One continue, one stop: no breakpoint left behind stops the run on the way.
continues=$(grep -c 'Sending packet: \$vCont;c' "$dir/gdb2.out" || true)
[ "$continues" = 1 ] || fail "gdb continued $continues times to reach the watchpoint"
expect gdb2.out '^0xe000e010:[[:space:]]+0x000[01]000[0-7]$'  # SysTick CSR
expect gdb2.out '^0xe000ed00:[[:space:]]+0x410cc200$'          # CPUID
expect gdb2.out '^0x40040100:[[:space:]]+0x[0-9a-f]{8}$'       # GPIO_PRT1_DR
expect gdb2.out 'Cannot access memory at address 0x40060340'
expect sim.out 'refused: reading RX_FIFO_RD .* receive FIFO'
expect gdb2.out '^t=[0-9]+\.[0-9]{9} s of virtual time, cycle [0-9]+ \(24 MHz\)'
refute gdb2.out 'Cannot remove breakpoint|no longer writable'
expect gdb2.out 'Cannot insert breakpoint'
expect sim.out 'no memory at 0x60000000 for a breakpoint'
expect gdb2.out 'reset: the board is back at power-on.*flash keeps what it holds'
expect gdb2.out 'Section \.text, range .*: matched\.'
refute gdb2.out 'MIS-MATCHED'
expect gdb2.out 'Breakpoint [0-9]+, encoder_update'
wait_for sim.out '^\|Loaded by gdb  load \|$'
expect gdb2.out 'Program received signal SIGSEGV'
wait_for sim.out 'debugger detached; the target stays halted: the core is locked up'
refute sim.out 'detached; target runs on'

# 4. Quick reconnects are all served.
for ((round = 0; round < 10; round++)); do
  timeout 30 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -ex "detach" \
    > "$dir/round.out" 2>&1 || true
  expect round.out 'Inferior 1 \(Remote target\) detached'
done
[ "$(grep -c 'refused a second debugger' "$dir/sim.out")" = 1 ] || fail "a reconnect was refused"

# 5. A reset clears the lockup; a kill ends the run, and the log says so.
timeout 30 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -ex "monitor reset" \
  -ex "kill" > "$dir/last.out" 2>&1 || true
expect last.out 'Inferior 1 \(Remote target\) killed'
for ((i = 0; i < 200; i++)); do
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$sim_pid" 2>/dev/null && fail "the simulator still runs after gdb killed the target"
wait "$sim_pid" && status=0 || status=$?
sim_pid=
[ "$status" = 0 ] || fail "the simulator exited with $status"
expect sim.out 'debugger killed the target; the run ends$'
refute sim.out 'killed the target.*runs on'
echo "ok: points removed with a killed gdb, second gdb told why, reconnects served, registers"
echo "ok: read, odd and unmapped breakpoints, load kept by reset, lockup and kill reported as they are"
