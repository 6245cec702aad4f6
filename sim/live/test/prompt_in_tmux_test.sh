#!/usr/bin/env bash
# The view's serial line names the characters it cannot send instead of losing them without a
# word, counts the line against the firmware's 40 and warns past it.
# usage: prompt_in_tmux_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs tmux
source "$(dirname "$0")/../../../tests/lib/tmux_view.sh"

start --speed 4
wait_for "│enc:2 v:32768 c:0   │"
keys Tab
keys -l "héllo€"
wait_for "serial> hllo"
wait_for "not typed: €"
wait_for "4/40"
keys Enter
wait_for "│hllo                │"
wait_for "not sent: é €"
echo "ok: the characters left out of a line are named when typed and when it is sent"

keys -l "0123456789012345678901234567890123456789"
wait_for "40/40"
keys -l "abc"
wait_for "43/40: the firmware keeps 40, loses the 41st, the rest is a new line"
keys Enter
wait_for "│bc                  │"  # 41st lost, then "bc" as a line
echo "ok: the line is counted against the firmware's 40 and warned about past it"
