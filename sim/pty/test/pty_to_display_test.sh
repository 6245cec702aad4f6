#!/usr/bin/env bash
# `trivane-sim --serial pty` fed by a second process: once the board shows its running screen,
# a shell writes a line with CR into the pseudo-terminal, and the line must reach the display.
# usage: pty_to_display_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@"
source "$(dirname "$0")/../../../tests/lib/pty_sim.sh"

fail() {
  echo "FAIL: $1:"
  cat "$dir/sim.out"
  exit 1
}
wait_for() { in_output "$1" || fail "the simulator never printed '$1'"; }
start_pty_sim 2 8s || fail "the simulator announced no pty"
wait_for "|enc:2 v:32768 c:0   |"

# The second process: a plain shell writing into the terminal side.
sh -c "printf 'hello pty\\r' > $pty"

wait "$sim_pid" && status=0 || status=$?
sim_pid=
[ "$status" = 0 ] || { echo "FAIL: the simulator exited with $status"; cat "$dir/sim.out"; exit 1; }
grep -qE "serial: 10 bytes from $pty, on the line from t=[0-9.]+ s to [0-9.]+ s" "$dir/sim.out" ||
  { echo "FAIL: the bytes were not fed"; cat "$dir/sim.out"; exit 1; }
# The last screen printed: the line alone on row 0, the rest blank after the clear.
last=$(grep -A6 '^t=' "$dir/sim.out" | tail -6)
expected='+--------------------+
|hello pty           |
|                    |
|                    |
|                    |
+--------------------+'
if [ "$last" != "$expected" ]; then
  echo "FAIL: the display does not show the line:"
  cat "$dir/sim.out"
  exit 1
fi
echo "ok: a line written into $pty by another process reached the display"
