#!/usr/bin/env bash
# Whole-packet memory transfers through gdb-multiarch against `trivane-sim --gdb`: a dump of the
# whole flash (gdb reads half the packet size at a time) and a restore of 12 KiB into flash (writes
# that fill a packet) with its dump back.
# usage: gdb_memory_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs gdb-multiarch
source "$(dirname "$0")/gdb_sim.sh"

start_gdb_sim "$firmware"

arm-none-eabi-objcopy -O binary "$firmware" "$dir/image.bin"
head -c 12288 /dev/urandom > "$dir/random.bin"

timeout 60 gdb-multiarch -batch -nx \
  -ex "set pagination off" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "dump binary memory $dir/flash.bin 0 0x8000" \
  -ex "restore $dir/random.bin binary 0x4000" \
  -ex "dump binary memory $dir/back.bin 0x4000 0x7000" \
  -ex "kill" \
  "$firmware" > "$dir/gdb.out" 2>&1 || true

[ -f "$dir/flash.bin" ] || fail "gdb dumped no flash"
[ "$(stat -c %s "$dir/flash.bin")" = 32768 ] || fail "the flash dump is not 32768 bytes"
size=$(stat -c %s "$dir/image.bin")
cmp -n "$size" "$dir/flash.bin" "$dir/image.bin" || fail "the flash dump differs from the image"
cmp "$dir/back.bin" "$dir/random.bin" || fail "the 12 KiB restored into flash did not read back"
! grep -q "refused" "$dir/sim.out" || fail "the simulator refused a transfer"
echo "ok: the whole flash dumped, 12 KiB restored into flash and read back"
