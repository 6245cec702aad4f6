#!/usr/bin/env bash
# The screens a headless live run prints carry the virtual time at which the display reached
# them: the same times as the scripted watch (which runs in virtual time only), at --speed max
# and paced against the wall clock; and after gdb's `monitor reset` the blank power-on screen is
# printed again, then the start-up screen at its time from power-on.
# usage: live_log_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@"

# Frames are "t=... s" and the six lines of the framed block.
frames() { python3 -c '
import re, sys
for f in re.findall(r"^t=[0-9.]+ s\n(?:[+|].*\n){6}", open(sys.argv[1]).read(), re.M):
    print(f.replace("\n", "~"))' "$1"; }

"$sim" --firmware "$firmware" --headless --for 3.2s > "$dir/watch.out"
frames "$dir/watch.out" > "$dir/watch.frames"
for speed in max 4; do
  "$sim" --firmware "$firmware" --headless --speed "$speed" --for 3.2s > "$dir/live.out"
  frames "$dir/live.out" > "$dir/live.frames"
  if [ "$(wc -l < "$dir/live.frames")" -lt 3 ]; then
    echo "FAIL: --speed $speed printed fewer than the power-on, start-up and running screens:"
    cat "$dir/live.out"
    exit 1
  fi
  while read -r frame; do
    if ! grep -qxF -- "$frame" "$dir/watch.frames"; then
      echo "FAIL: --speed $speed printed a screen with another time than the watch:"
      echo "$frame" | tr '~' '\n'
      echo "--- the watch printed:"
      cat "$dir/watch.out"
      exit 1
    fi
  done < "$dir/live.frames"
done
start_up=$(grep -m1 030615 "$dir/watch.frames" | cut -d"~" -f1)
echo "ok: the live runs print the watch's times (start-up screen at ${start_up#t=})"

if ! command -v gdb-multiarch >/dev/null; then
  echo "SKIP: gdb-multiarch is not installed (scripts/bootstrap installs it)"
  exit 77
fi
"$sim" --firmware "$firmware" --headless --speed max --gdb 0 --for 600s > "$dir/sim.out" 2>&1 &
sim_pid=$!
wait_for() {
  local i
  for ((i = 0; i < 400; i++)); do
    [ "$(grep -cF -- "$1" "$dir/sim.out")" -ge "$2" ] && return 0
    sleep 0.05
  done
  echo "FAIL: the simulator never printed '$1' $2 times:"
  cat "$dir/sim.out"
  exit 1
}
wait_for "|enc:2 v:32768 c:0   |" 1
port=$(grep -o 'gdb server on 127\.0\.0\.1:[0-9]*' "$dir/sim.out" | grep -o '[0-9]*$')
timeout 60 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -ex "monitor reset" \
  -ex "detach" "$firmware" > "$dir/gdb.out" 2>&1 || true
wait_for "|030615" 2
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=
frames "$dir/sim.out" > "$dir/sim.frames"
# After the running screen: the blank screen of the reset, then the start-up screen again, at
# the time the watch gives it from power-on.
blank='t=0.000000 s~+--------------------+~|                    |~|                    |~|                    |~|                    |~+--------------------+~'
running=$(grep -n -m1 -F 'enc:2 v:32768' "$dir/sim.frames" | cut -d: -f1)
if [ "$(sed -n "$((running + 1))p" "$dir/sim.frames")" != "$blank" ] ||
  [ "$(sed -n "$((running + 2))p" "$dir/sim.frames")" != "$(grep -m1 '030615' "$dir/watch.frames")" ]; then
  echo "FAIL: after monitor reset the blank screen and then the start-up screen at its time"
  echo "were not printed:"
  cat "$dir/sim.out"
  echo "--- gdb:"
  cat "$dir/gdb.out"
  exit 1
fi
echo "ok: monitor reset printed the blank power-on screen, then the start-up screen again"
