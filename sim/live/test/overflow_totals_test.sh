#!/usr/bin/env bash
# A flood into the serial pty of a live run overflows the receive FIFO more often than the notes
# list (1000); the run's end gives the totals: in the headless run's log, and printed when the
# view exits.
# usage: overflow_totals_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs tmux
source "$(dirname "$0")/../../../tests/lib/pty_sim.sh"
sock=$dir/tmux
test_cleanup() { tmux -S "$sock" kill-server 2>/dev/null; }
fail() {
  echo "FAIL: $1"
  shift
  for f in "$@"; do
    echo "--- $f"
    tail -20 "$f" 2>/dev/null || true
  done
  exit 1
}
# 2500 lines back to back: the FIFO overflows about once every two lines while the firmware
# shows one.
python3 -c 'import sys; sys.stdout.write("0123456789\r" * 2500)' > "$dir/flood"
totals='scb0: receive overflows: [0-9]+ in all, [0-9]+ characters lost \(1000 listed\)'

# The headless live log.
start_pty_sim 20 12s || fail "the simulator announced no pty" "$dir/sim.out"
in_output "|enc:2 v:32768 c:0   |" || fail "the board never showed its running screen" "$dir/sim.out"
cat "$dir/flood" > "$pty"
status=0
wait "$sim_pid" || status=$?
sim_pid=
[ "$status" = 0 ] || fail "the headless run ended with $status" "$dir/sim.out"
grep -qE "^note at pc 0x[0-9a-f]{8}, t=12\.[0-9]+ s: $totals$" "$dir/sim.out" ||
  fail "the log does not end with the overflows' totals" "$dir/sim.out"
echo "ok: the headless log ends with: $(grep -oE "$totals" "$dir/sim.out")"

# The view: its status line counts the overflows; q, and the totals are printed.
cat > "$dir/pane.sh" <<PANE
"$sim" --firmware "$firmware" --serial pty --speed 20
sleep 60
PANE
tmux -S "$sock" new-session -d -x 100 -y 24 "env LANG=C.UTF-8 bash $dir/pane.sh"
screen() { tmux -S "$sock" capture-pane -p 2>/dev/null || true; }
for ((i = 0; i < 200; i++)); do
  screen | grep -qF "│enc:2 v:32768 c:0   │" && break
  sleep 0.05
done
pty=$(screen | grep -o '/dev/pts/[0-9]*' | head -1)
[ -n "$pty" ] || { screen; fail "no pty path in the view"; }
cat "$dir/flood" > "$pty"
# The flood is 2.4 s on the line; wait until the view counts more overflows than are listed.
for ((i = 0; i < 400; i++)); do
  count=$(screen | grep -oE '[0-9]+ receive overflows' | grep -oE '^[0-9]+' || true)
  [ "${count:-0}" -gt 1100 ] && break
  sleep 0.05
done
[ "${count:-0}" -gt 1100 ] || { screen; fail "the view counted ${count:-no} overflows"; }
tmux -S "$sock" send-keys q
for ((i = 0; i < 200; i++)); do
  screen | grep -q "stopped at t=" && break
  sleep 0.05
done
screen | grep -qE "^trivane-sim: $totals$" || { screen; fail "the view's exit did not print the totals"; }
echo "ok: the view's exit printed: $(screen | grep -oE "$totals")"
