#!/usr/bin/env bash
# The budget gate on an image built for the test with a delay planted in encoder_update
# (trivane-planted-delay.elf, from a patched copy of dialscan.cpp in the build folder): the
# committed baseline fails it with a table naming encoder_update's self cycles, baseline, now and
# change, and lists what got faster; the real image passes the same run.
# usage: planted_delay_test.sh TRIVANE_SIM FIRMWARE_ELF PLANTED_ELF SOURCE_DIR
set -euo pipefail
sim=$1
firmware=$2
planted=$3
source=$4
[ -f "$planted" ] || { echo "FAIL: no planted-delay image at $planted (make firmware builds it)"; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
cd "$source"
run() { "$sim" --firmware "$1" --script examples/knobs.scn --budget tests/budgets/budgets.txt > "$out" 2>&1; }

status=0
run "$planted" || status=$?
[ "$status" = 1 ] || { cat "$out"; echo "FAIL: the planted delay exited with $status, not 1"; exit 1; }
grep -q '^PASS examples/knobs.scn' "$out" || { cat "$out"; echo "FAIL: the scenario itself failed"; exit 1; }
grep -qE '^budget: examples/knobs.scn: [0-9]+ figures? over budget$' "$out" ||
  { cat "$out"; echo "FAIL: no over-budget line"; exit 1; }
grep -qE '^  function +figure +baseline +now +change$' "$out" || { cat "$out"; echo "FAIL: no table head"; exit 1; }
# encoder_update's own cycles: more than its baseline by the 40 no-ops of each call.
row=$(grep -E '^  encoder_update +self ' "$out" || true)
[ -n "$row" ] || { cat "$out"; echo "FAIL: the table does not name encoder_update's self cycles"; exit 1; }
read -r _ _ baseline now change _ <<<"$row"
[ "$now" -gt "$baseline" ] && [ "$change" = "+$((now - baseline))" ] ||
  { echo "$row"; echo "FAIL: the row's figures do not add up"; exit 1; }
grep -qE '^budget: examples/knobs.scn: [0-9]+ figures? under budget' "$out" ||
  { cat "$out"; echo "FAIL: what got faster is not listed"; exit 1; }
grep -qx 'budget: 1 of 1 scenarios over budget (tests/budgets/budgets.txt)' "$out" ||
  { cat "$out"; echo "FAIL: no verdict line"; exit 1; }
echo "ok: the planted delay fails its budget: $row"

run "$firmware" || { cat "$out"; echo "FAIL: the real image is not within its budget"; exit 1; }
grep -qE '^budget: 1 scenario within budget, [01] of them under it \(tests/budgets/budgets.txt\)$' "$out" ||
  { cat "$out"; echo "FAIL: no verdict line for the real image"; exit 1; }
echo "ok: the real image passes the same run"
