#!/usr/bin/env bash
# `make install` puts trivane-sim, the image and the example scripts into PREFIX; the installed
# program runs the installed image by default, from any folder, and the installed examples.
# usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/trivane-sim share/trivane/trivane.elf share/trivane/trivane.svd share/trivane/trivane.gdb \
  share/doc/trivane/README.md \
  share/doc/trivane/docs/scenarios.md share/doc/trivane/docs/start_up.png; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f was not installed"; exit 1; }
done
# Every example script of the checkout, and they run with the installed program and image.
examples=$(dirname "$0")/../../examples
for f in "$examples"/*.scn; do
  [ -f "$prefix/share/trivane/examples/$(basename "$f")" ] ||
    { echo "FAIL: examples/$(basename "$f") was not installed"; exit 1; }
done
scratch=$prefix/scratch
mkdir -p "$scratch"
out=$(cd "$scratch" && "$prefix/bin/trivane-sim" --script "$prefix/share/trivane/examples/knobs.scn" \
  --seed 7 --stats 2>&1) || { echo "FAIL: the installed example knobs.scn did not pass"; echo "$out"; exit 1; }
grep -q '^PASS .*share/trivane/examples/knobs.scn' <<<"$out" ||
  { echo "FAIL: no PASS of the installed example"; echo "$out"; exit 1; }
# The installed image's size figures give --stats its computed worst-case stack.
grep -qE 'stack high-water mark +[0-9]+ bytes of the computed worst case [0-9]+ ' <<<"$out" ||
  { echo "FAIL: --stats of the installed image has no computed worst case"; echo "$out"; exit 1; }
out=$(cd / && "$prefix/bin/trivane-sim" --headless --for 3.2s)
grep -qF '|enc:2 v:32768 c:0   |' <<<"$out" || { echo "FAIL: the installed program did not run the image"; echo "$out"; exit 1; }
"$prefix/bin/trivane-sim" --help | grep -qF "share/trivane" ||
  { echo "FAIL: --help does not say which image runs by default"; exit 1; }
echo "installed and ran from $prefix"
