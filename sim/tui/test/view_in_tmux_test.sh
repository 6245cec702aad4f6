#!/usr/bin/env bash
# Drives the terminal view in tmux as a person would: the start-up screen, a knob turned by its
# key (and ten detents with Shift), a line typed for the serial port, then q; the terminal's
# settings must be the same afterwards.
# usage: view_in_tmux_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs tmux
source "$(dirname "$0")/../../../tests/lib/tmux_view.sh"

# The pane runs a shell that records the terminal settings around the run and the exit status.
cat > "$dir/pane.sh" <<PANE
stty -g > "$dir/before"
"$sim" --firmware "$firmware" --speed 2
echo \$? > "$dir/status"
stty -g > "$dir/after"
sleep 60
PANE
tmux -S "$sock" new-session -d -x 80 -y 24 "env LANG=C.UTF-8 bash $dir/pane.sh"

wait_for "│030615              │"
wait_for "│Trivane Dial Monitor│"
echo "ok: start-up screen"
wait_for "│enc:2 v:32768 c:0   │"
screen | grep -qF "knobs z/x c/v b/n (Shift: 10)" || { echo "FAIL: no help line"; screen; exit 1; }
# The load figure comes a quarter second of virtual time into the main loop.
wait_for "load 0%"
screen | grep -qE "running +t [0-9]+\.[0-9]{3} s +speed [0-9.]+x \(asked 2x\) +load [0-9]+%" ||
  { echo "FAIL: no status line"; screen; exit 1; }
echo "ok: running screen with help and status lines"

keys x
wait_for "│enc:0 v:32769 c:1   │"
keys V
wait_for "│enc:1 v:32778 c:10  │"
keys z
wait_for "│enc:0 v:32768 c:0   │"
echo "ok: knobs turned by keys"

keys Tab
keys -l "hello"
wait_for "serial> hello"
keys Enter
wait_for "│hello               │"
screen | grep -qF "│enc:2" && { echo "FAIL: the display was not cleared for the line"; screen; exit 1; }
echo "ok: a typed line reached the display"

keys Escape
sleep 0.1
keys q
for ((i = 0; i < 200; i++)); do
  [ -s "$dir/after" ] && break
  sleep 0.05
done
if [ ! -s "$dir/after" ]; then
  echo "FAIL: q did not end the view"
  screen
  exit 1
fi
status=$(cat "$dir/status")
[ "$status" = 0 ] || { echo "FAIL: trivane-sim exited with $status"; screen; exit 1; }
cmp -s "$dir/before" "$dir/after" || { echo "FAIL: the terminal settings changed"; exit 1; }
echo "ok: q quit with status 0 and left the terminal as it was"
