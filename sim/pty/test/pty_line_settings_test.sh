#!/usr/bin/env bash
# `trivane-sim --serial pty` follows the line settings a terminal program makes on its side. At
# 9600 bit/s with two stop bits (stty) a line goes on the RX line in 11-bit frames at 9600 and the
# firmware, receiving at 117,647 8N1, does not show it; at a custom rate (termios2 BOTHER) the
# chunk runs at that rate; back at 115,200 8N1 the same line shows.
# usage: pty_line_settings_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs stty --needs python3
source "$(dirname "$0")/../../../tests/lib/pty_sim.sh"
fail() {
  echo "FAIL: $1"
  cat "$dir/sim.out"
  exit 1
}

wait_for() { in_output "$1" || fail "the simulator never printed '$1'"; }
start_pty_sim 2 9s || fail "the simulator announced no pty"
wait_for "|enc:2 v:32768 c:0   |"

# Checks that the chunk logged as "$1" took $2 seconds on the line, to the microsecond.
check_duration() {
  local times
  times=$(grep -F -- "$1, on the line from" "$dir/sim.out" | grep -oE '[0-9]+\.[0-9]+ s' | tr -d ' s')
  [ "$(echo "$times" | wc -l)" = 2 ] || fail "no one chunk logged as '$1'"
  awk -v a="$(echo "$times" | head -1)" -v b="$(echo "$times" | tail -1)" -v d="$2" \
    'BEGIN { e = b - a - d; exit !(e < 2e-6 && e > -2e-6) }' ||
    fail "'$1' took $(echo "$times" | tr '\n' ' ')on the line, not $2 s"
}

stty -F "$pty" 9600 cstopb
printf 'hello pty\r' > "$pty"
wait_for "serial: 10 bytes from $pty at 9600 bit/s 8N2"
check_duration "serial: 10 bytes from $pty at 9600 bit/s 8N2" 0.011458

# A custom rate, as a program sets it with termios2 (stty knows only the standard ones).
python3 - "$pty" 31250 <<'PY'
import fcntl, os, struct, sys
TCGETS2, TCSETS2, CBAUD, BOTHER = 0x802C542A, 0x402C542B, 0o010017, 0o010000
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tio = bytearray(44)  # struct termios2: 4 flags, c_line, c_cc[19], c_ispeed, c_ospeed
fcntl.ioctl(fd, TCGETS2, tio)
flags = list(struct.unpack_from("4I", tio))
flags[2] = (flags[2] & ~CBAUD) | BOTHER
struct.pack_into("4I", tio, 0, *flags)
struct.pack_into("2I", tio, 36, int(sys.argv[2]), int(sys.argv[2]))
fcntl.ioctl(fd, TCSETS2, tio)
os.write(fd, b"x")
PY
wait_for "serial: 1 byte from $pty at 31250 bit/s 8N2"
check_duration "serial: 1 byte from $pty at 31250 bit/s 8N2" 0.000352

# Back at 115,200 8N1: a CR ends the spoiled line (the display clears), then the line shows.
sleep 0.2
stty -F "$pty" 115200 -cstopb
printf '\r' > "$pty"
wait_for "serial: 1 byte from $pty, on the line"
sleep 0.2
printf 'hello pty\r' > "$pty"
wait_for "serial: 10 bytes from $pty, on the line"

wait "$sim_pid" && status=0 || status=$?
sim_pid=
[ "$status" = 0 ] || fail "the simulator exited with $status"
before=$(sed -n "1,/serial: 10 bytes from ${pty//\//\\/}, on the line/p" "$dir/sim.out")
if echo "$before" | grep -qF "|hello pty"; then
  fail "the line sent at 9600 bit/s showed on the display"
fi
screen() {
  printf '+--------------------+\n|%-20s|\n|%20s|\n|%20s|\n|%20s|\n+--------------------+' "$1" "" "" ""
}
[ "$(echo "$before" | grep -A6 '^t=' | tail -6)" = "$(screen "")" ] ||
  fail "the CR at 115,200 did not end the spoiled line with a blank display"
[ "$(grep -A6 '^t=' "$dir/sim.out" | tail -6)" = "$(screen "hello pty")" ] ||
  fail "the line sent at 115,200 8N1 does not show"
echo "ok: the pty's rate and stop bits reached the line; only the line at 115,200 8N1 showed"
