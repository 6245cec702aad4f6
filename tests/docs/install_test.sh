#!/usr/bin/env bash
# `make install` puts trivane-sim and the image into PREFIX; the installed program runs the
# installed image by default, from any folder.
# usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/trivane-sim share/trivane/trivane.elf share/doc/trivane/README.md \
  share/doc/trivane/docs/scenarios.md share/doc/trivane/docs/start_up.png; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f was not installed"; exit 1; }
done
out=$(cd / && "$prefix/bin/trivane-sim" --headless --for 3.2s)
grep -qF '|enc:2 v:32768 c:0   |' <<<"$out" || { echo "FAIL: the installed program did not run the image"; echo "$out"; exit 1; }
"$prefix/bin/trivane-sim" --help | grep -qF "share/trivane" ||
  { echo "FAIL: --help does not say which image runs by default"; exit 1; }
echo "installed and ran from $prefix"
