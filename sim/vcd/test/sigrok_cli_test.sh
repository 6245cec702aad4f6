#!/usr/bin/env bash
# `trivane-sim --sr` read back by Debian's sigrok-cli: the session file's channels and sample rate,
# the bytes a script sent on RX decoded by the uart decoder, and the display's nibbles decoded by
# the parallel decoder (clocked on the falling edge of E, with RS and R/W as two more data bits)
# put back together into the commands and characters the firmware wrote.
# usage: sigrok_cli_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs sigrok-cli

cat > "$dir/lines.scn" <<'SCRIPT'
until row 3 "enc:2 v:32768 c:0" within 3.5s
send "Hi \"sr\"\r"
until row 0 "Hi \"sr\"" within 100ms
# The decoder shows a nibble at the next edge of E: the knob's row drawn after it brings more.
turn 0 1
until row 1 "enc:0 v:32769 c:1" within 100ms
SCRIPT
"$sim" --firmware "$firmware" --script "$dir/lines.scn" --sr "$dir/pins.sr" > "$dir/sim.out" 2>&1 ||
  { cat "$dir/sim.out"; echo "FAIL: the run with --sr failed"; exit 1; }

sigrok-cli -i "$dir/pins.sr" --show > "$dir/show.out" 2>&1 ||
  { cat "$dir/show.out"; echo "FAIL: sigrok-cli cannot read the session file"; exit 1; }
grep -qx 'Samplerate: 24000000' "$dir/show.out" || { cat "$dir/show.out"; echo "FAIL: not 24 MHz"; exit 1; }
for channel in LCD_DB4 LCD_DB5 LCD_DB6 LCD_DB7 LCD_E LCD_RS LCD_RW ENCC0 ENCC1 ENCC2 ENCA ENCB RX TX; do
  grep -qx -- "- $channel: logic" "$dir/show.out" || { cat "$dir/show.out"; echo "FAIL: no channel $channel"; exit 1; }
done

# decode OUT ARGS...: sigrok-cli's annotations into OUT. Debian 12's libsigrokdecode (0.5.3) under
# Python 3.11 aborts as the interpreter shuts down, after all its output, on a reference count of
# Python's True it gets wrong (fixed upstream after 0.5.3); that abort alone is let pass.
decode() {
  local out=$1 status=0
  shift
  stdbuf -oL sigrok-cli -i "$dir/pins.sr" "$@" > "$out" 2> "$out.err" || status=$?
  if [ "$status" != 0 ] && ! { [ "$status" = 134 ] && grep -q "bool_dealloc" "$out.err" &&
    grep -q "runtime state: finalizing" "$out.err"; }; then
    cat "$out" "$out.err"
    echo "FAIL: sigrok-cli $* exited with $status"
    exit 1
  fi
}

# The serial bytes the script sent, as the uart decoder reads them off RX.
decode "$dir/uart.out" -P uart:rx=RX:baudrate=115200 -A uart=rx-data
bytes=$(awk '/^uart-1: / { printf "%s ", $2 }' "$dir/uart.out")
[ "$bytes" = "48 69 20 22 73 72 22 0D " ] ||
  { cat "$dir/uart.out"; echo "FAIL: the uart decoder read '$bytes', not the bytes sent"; exit 1; }

# The display bus: each falling edge of E latches a nibble (DB4-DB7), with RS and R/W beside it.
decode "$dir/parallel.out" \
  -P parallel:clk=LCD_E:d0=LCD_DB4:d1=LCD_DB5:d2=LCD_DB6:d3=LCD_DB7:d4=LCD_RS:d5=LCD_RW:clock_edge=falling \
  -A parallel=items
python3 - "$dir/parallel.out" <<'CHECK'
import sys
items = [int(line.split()[1], 16) for line in open(sys.argv[1]) if line.startswith("parallel-1: ")]
writes = [i for i in items if not i & 0x20]  # R/W = 0: the firmware writes
reads = len(items) - len(writes)
# Initialisation by instruction: three 0x3 nibbles and a 0x2 in 8-bit mode.
assert [w & 0xF for w in writes[:4]] == [3, 3, 3, 2], writes[:4]
# From there on two nibbles a byte, high first (the trace may end between the two of the last
# byte); RS tells commands from characters.
pairs = writes[4:]
commands, text = [], ""
for hi, lo in zip(pairs[0::2], pairs[1::2]):
    assert (hi & 0x10) == (lo & 0x10), (hi, lo)
    byte = (hi & 0xF) << 4 | (lo & 0xF)
    if hi & 0x10:
        text += chr(byte)
    else:
        commands.append(byte)
# Function set (4 bits, 2 lines), display off, clear, entry mode; the display goes on later.
assert commands[:4] == [0x28, 0x08, 0x01, 0x06], [hex(c) for c in commands[:4]]
assert 0x0C in commands, [hex(c) for c in commands]
for shown in ("Trivane Dial Monitor", "enc:2 v:32768 c:0", 'Hi "sr"', "enc:0 v:3276"):
    assert shown in text, f"{shown!r} not in the characters written: {text!r}"
assert reads > 0, "no busy-flag reads"
print(f"ok: {len(items)} nibbles: {len(commands)} commands, {len(text)} characters, "
      f"{reads} busy-flag nibbles read")
CHECK
echo "ok: sigrok-cli reads 14 channels at 24 MHz and decodes the serial bytes sent and the display's nibbles"
