#!/usr/bin/env bash
# A checkout copied with its build folder builds in its new place: the build folder configured
# for the old source folder is made afresh, with one line saying so.
# usage: moved_checkout_test.sh CHECKOUT
set -euo pipefail
src=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
copy=$dir/copied/trivane
mkdir -p "$copy"
(cd "$src" && git ls-files -z CMakeLists.txt CMakePresets.json cmake firmware scripts |
  xargs -0 cp --parents -t "$copy")
mkdir -p "$copy/build/target"
cp "$src/build/target/CMakeCache.txt" "$copy/build/target/"
out=$("$copy/scripts/build" --quiet target 2>&1) || { echo "FAIL: the copy did not build"; echo "$out"; exit 1; }
grep -qF "build/target was configured for $(cd "$src" && pwd -P); configuring it afresh" <<<"$out" ||
  { echo "FAIL: no line about the folder made afresh"; echo "$out"; exit 1; }
[ -f "$copy/build/target/firmware/trivane.elf" ] || { echo "FAIL: no image in the copy"; exit 1; }
echo "$out"
