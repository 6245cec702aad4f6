#!/usr/bin/env bash
# The image does not depend on the folder it was built in: the sources, copied into a folder with
# another path, build to the same bytes as the checkout's own image.
# usage: same_bytes_elsewhere.sh SOURCE_DIR IMAGE
set -euo pipefail
src=$1
image=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
copy=$dir/another/folder/for/trivane
mkdir -p "$copy"
(cd "$src" && git ls-files -z CMakeLists.txt CMakePresets.json cmake firmware scripts |
  xargs -0 cp --parents -t "$copy")
cmake --preset target -S "$copy" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
cmake --build "$copy/build/target" --target trivane >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
if ! cmp "$image" "$copy/build/target/firmware/trivane.elf"; then
  echo "FAIL: the image built in $copy differs from $image"
  strings "$copy/build/target/firmware/trivane.elf" | grep -F "$dir" | head -5
  exit 1
fi
echo "same bytes: $image and the image built in $copy"
