#!/usr/bin/env bash
# gdb-multiarch steps through the image's assembly routines against `trivane-sim --gdb`: `next`
# over the start-up screen's 3 s CyDelay call comes back to main_start_up (gdb unwinds out of the
# delay and runs to the return address instead of stepping it), Ctrl-C stops a long `stepi` in
# CyDelay, `finish` leaves CyDelay, and backtraces from the libgcc helpers reach their callers.
# usage: gdb_stepping_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs gdb-multiarch
source "$(dirname "$0")/gdb_sim.sh"
main_cpp="$(dirname "$0")/../../../firmware/main.cpp"

expect() { grep -qE -- "$1" "$dir/gdb.out" || fail "gdb's output lacks /$1/"; }

start_gdb_sim "$firmware"
delay_line=$(grep -n 'CyDelay(kStartScreenMs);' "$main_cpp" | cut -d: -f1)
[ -n "$delay_line" ] || fail "no CyDelay(kStartScreenMs) call in $main_cpp"

# Each helper: stopped at its first instruction and, for the switch helper, past its push.
helpers=()
for f in __aeabi_uidivmod __udivsi3 __gnu_thumb1_case_uqi; do
  helpers+=(-ex "break $f" -ex "continue" -ex "echo helper $f:\\n" -ex "backtrace 2")
  [ $f = __gnu_thumb1_case_uqi ] && helpers+=(-ex "stepi" -ex "backtrace 2")
  helpers+=(-ex "delete")
done

# Ctrl-C: gdb's shell sends SIGINT to gdb ($PPID) two seconds into a `stepi` of 10^8 steps in
# the display's power-on wait, the first CyDelay.
timeout 120 gdb-multiarch -batch -nx \
  -ex "set pagination off" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "monitor reset" \
  -ex "maintenance flush register-cache" \
  -ex "break main.cpp:$delay_line" \
  -ex "continue" \
  -ex "delete" \
  -ex "monitor time" \
  -ex "next" \
  -ex "monitor time" \
  -ex "monitor reset" \
  -ex "maintenance flush register-cache" \
  -ex "break CyDelay" \
  -ex "continue" \
  -ex "delete" \
  -ex "backtrace" \
  -ex "shell (sleep 2; kill -INT \$PPID) > /dev/null 2>&1 &" \
  -ex "stepi 100000000" \
  -ex "echo after the interrupt:\\n" \
  -ex "backtrace 2" \
  -ex "finish" \
  -ex "echo after finish:\\n" \
  -ex "frame" \
  "${helpers[@]}" \
  -ex "kill" \
  "$firmware" > "$dir/gdb.out" 2>&1 || true

expect "^Breakpoint 1, main_start_up \\(\\) at .*main.cpp:$delay_line"
# `next` comes back in main_start_up on a later line, after the 3 s of the delay.
expect "^$((delay_line + 1))|^$((delay_line + 2))"
cycles=$(grep -oE '[0-9]+ cycles \(' "$dir/gdb.out" | head -1 | grep -oE '^[0-9]+' || true)
[ -n "$cycles" ] || fail "no 'monitor time' difference after next"
[ "$cycles" -ge 72000000 ] || fail "next took $cycles cycles, less than the 3 s delay"
# A backtrace from inside CyDelay reaches main; Ctrl-C stops the stepi in it; finish leaves it.
expect "^#1 .* in .*LCD_Char"
expect "^#[0-9]+ .* in main \\(\\) at .*main.cpp"
# gdb sends the interrupt to the stub when SIGINT finds it waiting for a step (the stub then
# stops the target: "Program received signal SIGINT"); when it comes while gdb itself is between
# two steps, gdb ends the stepi on its own ("Quit"). Either way the stepi stops; the stub's part
# alone is a test of the server.
expect "Program received signal SIGINT|^Quit$"
sed -n '/^after the interrupt:/,/^after finish:/p' "$dir/gdb.out" |
  grep -qE "^#1 .* in .*Init \(\) at .*LCD_Char" || fail "no backtrace out of CyDelay after Ctrl-C"
sed -n '/^after finish:/,$p' "$dir/gdb.out" | grep -qE "^#0 .*Init \(\) at .*LCD_Char.cpp" ||
  fail "finish did not return from CyDelay to the display's Init"
! grep -q "not meaningful in the outermost frame" "$dir/gdb.out" ||
  fail "gdb found an outermost frame it could not finish"
for f in __aeabi_uidivmod __udivsi3 __gnu_thumb1_case_uqi; do
  sed -n "/^helper $f:/,/^#1/p" "$dir/gdb.out" | grep -qE "^#1 " ||
    fail "the backtrace from $f does not reach its caller"
done
echo "ok: next over CyDelay ($cycles cycles), finish out of it, helpers unwound, Ctrl-C in stepi"
