#!/usr/bin/env bash
# A recorded session goes forward only: the recording keeps actions in the order they were
# given, so the view's time travel keys say why they do nothing and the board runs on.
# usage: time_travel_recorded_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs tmux
source "$(dirname "$0")/../../../tests/lib/tmux_view.sh"

start --record "$dir/session.scn"
wait_for "│enc:2 v:32768 c:0   │" 30
keys -l '{'
wait_for "a recorded session (--record) goes forward only"
screen | grep -qF "running   t" || { echo "FAIL: the board stopped"; screen; exit 1; }
echo "ok: time travel keys refuse a recorded session"
keys q
