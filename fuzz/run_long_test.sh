#!/usr/bin/env bash
# `make fuzz` started from a folder leaves nothing in it: the script fuzzer runs the corpus's
# `screenshot` commands (and mutations of them), whose pictures belong in the build folder.
# usage: run_long_test.sh RUN_LONG
set -euo pipefail
run_long=$1
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
(cd "$here" && "$run_long" 1 >/dev/null) || { echo "FAIL: $run_long 1 failed"; exit 1; }
left=$(ls -A "$here")
if [ -n "$left" ]; then
  echo "FAIL: the long fuzz run left in the folder it was started from: $left"
  exit 1
fi
echo "the long fuzz run left nothing in $here"
