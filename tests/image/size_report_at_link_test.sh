#!/usr/bin/env bash
# The target build prints the size report when it links the image, and a build that finds the
# image up to date prints none; each link leaves the figures file beside the image. Builds the
# image afresh in a scratch folder.
# usage: size_report_at_link_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/arm-none-eabi.cmake" >"$build/configure.log" 2>&1 ||
  { echo "FAIL: cannot configure the target build:"; cat "$build/configure.log"; exit 1; }
out=$(cmake --build "$build" 2>&1) || { echo "FAIL: the build failed:"; echo "$out"; exit 1; }
# The build also links the test image with a planted delay (cycle budgets), which has no report.
if [ "$(grep -c 'Linking .*/trivane\.elf$' <<<"$out")" -ne 1 ] ||
  [ "$(grep -c '^Size report of .*/trivane\.elf$' <<<"$out")" -ne 1 ]; then
  echo "FAIL: the build that linked the image printed no single size report:"
  echo "$out"
  exit 1
fi
figures=$build/firmware/trivane.size
if [ ! -f "$figures" ] || ! grep -qE '^worst_case_stack [0-9]+$' "$figures"; then
  echo "FAIL: no figures in $figures"
  exit 1
fi
# Nothing changed since: no link, no report.
out=$(cmake --build "$build" 2>&1) || { echo "FAIL: the build failed:"; echo "$out"; exit 1; }
if grep -q '^Size report of \|Linking' <<<"$out"; then
  echo "FAIL: a build with nothing to do printed:"
  echo "$out"
  exit 1
fi
echo "ok: the size report came with the link only"
