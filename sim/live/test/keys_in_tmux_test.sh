#!/usr/bin/env bash
# The view's own keys, driven in tmux as a person would: no speed or load figure until they are
# measured, e without a recording, the help page, pause, speed, screenshots, reset; and, while
# recording, the status names the file and a reset is refused.
# usage: keys_in_tmux_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs tmux
source "$(dirname "$0")/../../../tests/lib/tmux_view.sh"

start
# Through the start-up (3 s busy wait of the greeting) no figure may claim 0x or full load.
saw_none=0
for ((i = 0; i < 300; i++)); do
  s=$(screen)
  if grep -qE "speed 0\.00x|load 100%" <<<"$s"; then
    echo "FAIL: a figure before it was measured:"
    echo "$s"
    exit 1
  fi
  grep -qF "load —" <<<"$s" && saw_none=1
  grep -qF "│enc:2 v:32768 c:0   │" <<<"$s" && break
  sleep 0.05
done
[ "$saw_none" = 1 ] || { echo "FAIL: no 'load —' during the start-up"; screen; exit 1; }
wait_for "load 0%"
screen | grep -qE "running +t [0-9.]+ s +speed [0-9.]+x \(asked 1x\)" ||
  { echo "FAIL: no measured speed"; screen; exit 1; }
screen | grep -qF "?: help" || { echo "FAIL: the hint line does not name ?"; screen; exit 1; }
echo "ok: speed and load show no figure until measured, then the figures"

keys e
wait_for "not recording: start with --record FILE"
keys '?'
wait_for "any key closes this help"
wait_for "Knob arrows: where a pointer"
keys x
wait_for "knob  turned  phase  keys"
screen | grep -qF " 0  ↑   +0" || { echo "FAIL: the key closing the help turned a knob"; exit 1; }
echo "ok: e says why it does nothing; ? shows the help and any key closes it"

keys p
wait_for "paused   t"
t1=$(virtual_time)
sleep 1
keys x
sleep 0.3
t2=$(virtual_time)
[ "$t1" = "$t2" ] || { echo "FAIL: virtual time ran while paused: $t1 then $t2"; exit 1; }
screen | grep -qF "│enc:0 v:32768 c:0   │" || { echo "FAIL: the board ran while paused"; exit 1; }
keys Space
wait_for "running   t"
wait_for "│enc:0 v:32769 c:1   │"
t3=$(virtual_time)
awk -v a="$t2" -v b="$t3" 'BEGIN { exit !(b > a) }' || { echo "FAIL: no time after resume"; exit 1; }
echo "ok: p pauses virtual time at $t1 s (knob turns wait), Space resumes"

keys s
wait_for "(asked 10x)"
keys s
wait_for "(asked: max)"
keys s
wait_for "(asked 1x)"
keys S
wait_for "(asked: max)"
keys S S
wait_for "(asked 1x)"
echo "ok: s and S step the speed through 1x, 10x and max"

keys z
wait_for "│enc:0 v:32768 c:0   │"
printf 'wait 4s\nscreenshot "expected.png"\n' > "$dir/picture.scn"
(cd "$dir" && "$sim" --firmware "$firmware" --script picture.scn > /dev/null)
keys w
wait_for "screenshot trivane-screen-1.png written into $dir"
cmp "$dir/expected.png" "$dir/trivane-screen-1.png" ||
  { echo "FAIL: the screenshot is not the picture of the screen shown"; exit 1; }
keys w
wait_for "screenshot trivane-screen-2.png written into $dir"
[ -s "$dir/trivane-screen-1.png" ] || { echo "FAIL: the second screenshot overwrote the first"; exit 1; }
echo "ok: w writes the display as PNG under a new name each time"

keys r
wait_for "reset: power the board on again? y: yes, any other key: no"
keys Escape
wait_for "reset: not done"
screen | grep -qF "│enc:0" || { echo "FAIL: the board was reset without a yes"; exit 1; }
keys r y
wait_for "│030615              │"
wait_for "reset: the board was powered on again"
t4=$(virtual_time)
awk -v a="$t4" 'BEGIN { exit !(a < 3) }' || { echo "FAIL: time did not start over: $t4"; exit 1; }
wait_for "│enc:2 v:32768 c:0   │"
echo "ok: r asks, y resets: the start-up screen comes back"
keys q
for ((i = 0; i < 100; i++)); do
  screen | grep -qF "stopped at t=" && break
  sleep 0.05
done

tmux -S "$sock" kill-server
sock=$dir/tmux2
start --speed 10 --record session.scn
wait_for "load 0%   recording session.scn"
keys r
wait_for "reset refused: a --record recording cannot hold a reset"
keys e
wait_for "recorded: expect screen at t="
keys q
wait_for "actions recorded into session.scn"
"$sim" --firmware "$firmware" --script "$dir/session.scn" > "$dir/replay.out" ||
  { echo "FAIL: the recording does not replay"; cat "$dir/replay.out"; exit 1; }
echo "ok: while recording the status names the file and r is refused"

# With a debugger connected, the debugger resets the board (monitor reset), not the view.
if command -v gdb-multiarch > /dev/null; then
  tmux -S "$sock" kill-server
  sock=$dir/tmux3
  start --gdb 0
  wait_for "gdb 127.0.0.1:"
  port=$(screen | grep -o 'gdb 127\.0\.0\.1:[0-9]*' | head -1 | grep -o '[0-9]*$')
  timeout 30 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -ex "shell sleep 20" \
    "$firmware" > "$dir/gdb.out" 2>&1 &
  pids="$pids $!"
  wait_for "(debugger connected)"
  keys r
  wait_for "reset refused: a debugger is connected; reset from gdb with 'monitor reset'"
  echo "ok: r is refused while a debugger is connected"
fi
