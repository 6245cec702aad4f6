#!/usr/bin/env bash
# A live session recorded and replayed: in tmux, a person turns knobs by key, types a line, feeds
# lines into the serial pty from another process (one at 9600 8N2) and asks for an expect of the
# screen (e), with the session recorded (--record) and its pins traced. The recording, run as a
# script, must pass (its expect holds) and trace the same pin changes at the same virtual times,
# byte for byte.
# A knob turned by one key is one `turn` command; two knobs turned at once (their steps overlap)
# are recorded step by step.
# usage: record_replay_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs tmux
source "$(dirname "$0")/../../../tests/lib/tmux_view.sh"

cat > "$dir/pane.sh" <<PANE
"$sim" --firmware "$firmware" --speed 4 --serial pty --record "$dir/session.scn" \
  --vcd "$dir/live.vcd" 2> "$dir/live.err"
echo \$? > "$dir/status"
sleep 60
PANE
tmux -S "$sock" new-session -d -x 80 -y 24 "env LANG=C.UTF-8 bash $dir/pane.sh"
wait_for "│enc:2 v:32768 c:0   │"
screen | grep -qF "e: expect" || { echo "FAIL: the help line does not offer e"; screen; exit 1; }
keys x
wait_for "│enc:0 v:32769 c:1   │"
keys c
keys b
wait_for "│enc:2 v:32767 c:-1  │"
keys e
wait_for "recorded: expect screen at t="
keys Tab
keys -l "typed"
keys Enter
wait_for "│typed               │"
keys Escape
pty=$(screen | grep -o '/dev/pts/[0-9]*' | head -1)
[ -n "$pty" ] || { echo "FAIL: no pty path in the view"; screen; exit 1; }
printf 'from pty\r' > "$pty"
wait_for "│from pty            │"
# A chunk at another rate and framing (garbage to the firmware): the replay must send it so too.
stty -F "$pty" 9600 cstopb
printf 'slow\r' > "$pty"
wait_for "at 9600 bit/s 8N2"
stty -F "$pty" 115200 -cstopb
keys V
wait_for "│enc:1 v:32777 c:9   │"
wait_virtual 0.05  # past the turn's last interval: the expect does not overlap it
keys e
sleep 0.3
keys N Z
wait_for "│enc:2 v:32777 c:9   │"
wait_for "│enc:0 v:32759 c:-9  │"
sleep 0.3
keys q
for ((i = 0; i < 200; i++)); do
  [ -f "$dir/status" ] && break
  sleep 0.05
done
[ "$(cat "$dir/status" 2>/dev/null)" = 0 ] || { echo "FAIL: the live run did not end with 0"; screen; cat "$dir/live.err"; exit 1; }
screen | grep -qF "actions recorded into $dir/session.scn" ||
  { echo "FAIL: no word of the recording"; screen; exit 1; }
echo "--- the recorded session"
cat "$dir/session.scn"
[ "$(grep -c '^expect screen' "$dir/session.scn")" = 2 ] || { echo "FAIL: two expects asked for"; exit 1; }
grep -qF 'send "typed\r" nowait' "$dir/session.scn" || { echo "FAIL: the typed line is missing"; exit 1; }
grep -qF 'send "from pty\r" nowait' "$dir/session.scn" || { echo "FAIL: the pty input is missing"; exit 1; }
grep -B2 -F 'send "slow\r" nowait' "$dir/session.scn" | tr '\n' ' ' | grep -qF 'baud 9600 framing 8N2 ' ||
  { echo "FAIL: the chunk at 9600 8N2 is not recorded at its rate and framing"; exit 1; }
# (c and b, typed one after the other, may overlap and be recorded step by step.)
[ "$(grep -c '^turn 1 10 every 5ms$' "$dir/session.scn")" = 1 ] ||
  { echo "FAIL: the Shift turn of knob 1 is not one turn command"; exit 1; }
! grep -qE '^turn (2 10|0 -10) ' "$dir/session.scn" ||
  { echo "FAIL: turns that overlap were recorded as blocking turns"; exit 1; }

"$sim" --firmware "$firmware" --script "$dir/session.scn" --vcd "$dir/replay.vcd" > "$dir/replay.out" 2>&1 ||
  { echo "FAIL: the replay did not pass"; cat "$dir/replay.out"; exit 1; }
cmp "$dir/live.vcd" "$dir/replay.vcd" ||
  { echo "FAIL: the replay's pin trace differs from the session's"; exit 1; }
echo "ok: the replay passed and traced the same $(grep -c '^#' "$dir/live.vcd") time stamps as the session"
