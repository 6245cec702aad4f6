#!/usr/bin/env bash
# `make coverage`'s script on one scenario: its HTML report counts the firmware's branches, and
# the tracefile holds the firmware's files alone.
# usage: coverage_report_test.sh TRIVANE_SIM FIRMWARE_ELF SOURCE_DIR SCRIPT.scn
source "$(dirname "$0")/../lib/sim_test.sh" "$1" "$2" --needs genhtml
source_dir=$3
script=$4
if ! "$source_dir/scripts/coverage" --sim "$sim" --firmware "$firmware" --out "$dir/coverage" \
  "$script" >"$dir/out.txt" 2>&1; then
  echo "FAIL: scripts/coverage failed:"
  cat "$dir/out.txt"
  exit 1
fi
index=$dir/coverage/html/index.html
# The header's row: "Branches:", then hit and found.
counts=$(grep -A2 'headerItem">Branches:' "$index" | grep -oE 'headerCovTableEntry">[0-9]+' |
  grep -oE '[0-9]+$' | tr '\n' ' ')
read -r hit found <<<"$counts"
if [ -z "${found:-}" ] || [ "$found" -eq 0 ] || [ "$hit" -eq 0 ]; then
  echo "FAIL: the HTML report shows no branches (hit '${hit:-}' of '${found:-}'):"
  grep -A3 'Branches:' "$index"
  exit 1
fi
# The main loop's file has its own page with branch counts on its lines.
page=$(find "$dir/coverage/html" -name 'main.cpp.gcov.html' | head -1)
if [ -z "$page" ] || ! grep -q 'class="branchCov\|class="branchNoCov' "$page"; then
  echo "FAIL: no branch marks on the page of main.cpp (${page:-no page})"
  exit 1
fi
if grep '^SF:' "$dir/coverage/trivane.info" | grep -v "^SF:$source_dir/firmware/"; then
  echo "FAIL: the tracefile names files outside $source_dir/firmware"
  exit 1
fi
echo "ok: the HTML report shows $hit of $found branches hit"
