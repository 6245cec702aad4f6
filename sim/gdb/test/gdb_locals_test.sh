#!/usr/bin/env bash
# gdb-multiarch on the debug build of the image: at the phase arithmetic of encoder_update the
# local `enc` (the scanned encoder's record) has a value, where the -Os image has it optimised
# out.
# usage: gdb_locals_test.sh TRIVANE_SIM DEBUG_FIRMWARE_ELF SOURCE_DIR
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$1" "$2" --needs gdb-multiarch
source "$(dirname "$0")/gdb_sim.sh"
source_dir=$3
line=$(grep -n 's = (uint8)(s - enc->sLast);' "$source_dir/firmware/dialscan.cpp" | cut -d: -f1)
[ -n "$line" ] || { echo "FAIL: no phase arithmetic in firmware/dialscan.cpp"; exit 1; }

start_gdb_sim "$firmware"

timeout 60 gdb-multiarch -batch -nx \
  -ex "set pagination off" \
  -ex "directory $source_dir" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "break dialscan.cpp:$line" \
  -ex "continue" \
  -ex "info locals" \
  -ex "kill" \
  "$firmware" > "$dir/gdb.out" 2>&1 || true

if ! grep -qE "^Breakpoint 1, encoder_update \(\) at .*dialscan.cpp:$line" "$dir/gdb.out"; then
  echo "FAIL: gdb did not stop in encoder_update:"
  cat "$dir/gdb.out"
  exit 1
fi
if ! grep -qE '^enc = 0x200[0-9a-f]+ <encoders' "$dir/gdb.out"; then
  echo "FAIL: gdb does not see the local enc of encoder_update:"
  cat "$dir/gdb.out"
  exit 1
fi
echo "ok: $(grep -E '^enc = ' "$dir/gdb.out")"
