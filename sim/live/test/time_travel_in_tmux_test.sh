#!/usr/bin/env bash
# The view goes back and forth in time, driven in tmux as a person would: { goes back before a
# knob turn (the screen shows the count before it), p carries on and the logged turn comes
# again; } goes forward; a turn given in the past starts a new future, and the old turn is gone.
# usage: time_travel_in_tmux_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs tmux
source "$(dirname "$0")/../../../tests/lib/tmux_view.sh"

start
wait_for "│enc:2 v:32768 c:0   │" 30
wait_virtual 2.5
keys x
wait_for "│enc:0 v:32769 c:1   │"
wait_virtual 1.5

# A second back the turn has happened: the screen and the knob table both show it.
keys -l '{'
wait_for "paused: p goes on from here"
screen | grep -qF "│enc:0 v:32769 c:1   │" || { echo "FAIL: { went back before the turn"; screen; exit 1; }
screen | grep -qE "0  ↗ +\+1 " || { echo "FAIL: the knob table lost the turn"; screen; exit 1; }
echo "ok: a second back the knob table shows the turn the screen shows"

# Back, a second at a time, until the turn has not happened yet.
for ((i = 0; i < 6; i++)); do
  keys -l '{'
  sleep 0.3
  screen | grep -qF "│enc:0 v:32768 c:0   │" && break
done
screen | grep -qF "│enc:0 v:32768 c:0   │" || { echo "FAIL: never back before the turn"; screen; exit 1; }
wait_for "paused: p goes on from here"
screen | grep -qE "history 0\.000 to [0-9.]+ s" || { echo "FAIL: no history span"; screen; exit 1; }
screen | grep -qE "0  ↑ +\+0 " || { echo "FAIL: the knob table shows a turn not made yet"; screen; exit 1; }
back_at=$(virtual_time)
keys -l '}'
wait_for "paused   t"
sleep 0.3
forward_at=$(virtual_time)
awk -v a="$back_at" -v b="$forward_at" 'BEGIN { exit !(b > a + 0.9) }' ||
  { echo "FAIL: } did not go forward: $back_at then $forward_at"; screen; exit 1; }
echo "ok: { went back before the turn (t=$back_at s), } forward (t=$forward_at s)"

# Back before the turn again and on: the same run, the turn given again from the log.
for ((i = 0; i < 6; i++)); do
  screen | grep -qF "│enc:0 v:32768 c:0   │" && break
  keys -l '{'
  sleep 0.3
done
keys p
wait_for "│enc:0 v:32769 c:1   │"
echo "ok: carrying on from the past gives the logged turn again"

# Once more back before it, and a turn the other way: a new future without the old turn.
for ((i = 0; i < 8; i++)); do
  keys -l '{'
  sleep 0.3
  screen | grep -qF "│enc:0 v:32768 c:0   │" && break
done
keys z
keys p
wait_for "│enc:0 v:32767 c:-1  │"
wait_virtual 3
screen | grep -qF "│enc:0 v:32767 c:-1  │" ||
  { echo "FAIL: the old turn came back in the new future"; screen; exit 1; }
echo "ok: a turn given in the past starts a new future"
keys q
