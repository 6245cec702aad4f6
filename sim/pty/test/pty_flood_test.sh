#!/usr/bin/env bash
# A flood into `trivane-sim --serial pty`: the simulator queues a few KiB for the line and reads
# no more while they are queued, so the writer blocks as on a real tty (1 MiB takes 91 s on the
# line at 115,200 bit/s). The chunks follow each other on the line without a gap, each from the
# time its first start bit goes on the line; bytes written once the line has gone idle start
# when they arrive, not after an old backlog. The receive overflows are notes in the log.
# usage: pty_flood_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@"
source "$(dirname "$0")/../../../tests/lib/pty_sim.sh"
fail() {
  echo "FAIL: $1"
  grep -v '^[|+]' "$dir/sim.out" | head -60
  exit 1
}

start_pty_sim 20 600s || fail "the simulator announced no pty"

# 1 MiB is 4.5 s on the line at 20 times real time: the writer must still be blocked after 2 s.
timeout 2 sh -c "head -c 1M /dev/zero > $pty" && status=0 || status=$?
[ "$status" = 124 ] || fail "the writer of 1 MiB finished after less than 2 s (exit $status)"

# The line drains what the pty still holds (its own buffer, some 64 KiB); once no chunk has come
# for a second, the line is idle (a chunk takes 0.18 s at most).
lines=0
for ((i = 0; i < 60; i++)); do
  sleep 1
  now=$(grep -c '^serial: ' "$dir/sim.out")
  [ "$now" = "$lines" ] && break
  lines=$now
done
sh -c "printf 'x\\r' > $pty"
for ((i = 0; i < 200; i++)); do
  [ "$(grep -c '^serial: ' "$dir/sim.out")" -gt "$lines" ] && break
  sleep 0.05
done
kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=

python3 - "$dir/sim.out" <<'EOF' || fail "the chunks on the line are wrong (above)"
import re, sys
chunks = [(int(n), float(a), float(b)) for n, a, b in re.findall(
    r"^serial: (\d+) bytes? from \S+, on the line from t=([0-9.]+) s to ([0-9.]+) s$",
    open(sys.argv[1]).read(), re.M)]
flood, late = chunks[:-1], chunks[-1]
ok = len(flood) >= 2 and late[0] == 2
# While the firmware shows a line the FIFO overflows: each time is a note in the log.
if not re.search(r"^note at pc 0x[0-9a-f]{8}, t=[0-9.]+ s: scb0: receive FIFO overflow: \d+ "
                 r"characters lost from t=", open(sys.argv[1]).read(), re.M):
    print("no receive overflow was noted in the log"); ok = False
for n, a, b in flood:
    if n > 4096:
        print(f"a chunk of {n} bytes: more than the queue holds"); ok = False
for (_, _, end), (n, a, _) in zip(flood, flood[1:]):
    if abs(a - end) > 1e-6:
        print(f"a chunk of {n} bytes starts at {a}, not where the one before ends ({end})"); ok = False
if late[1] < flood[-1][2] + 0.1:
    print(f"bytes written after the line went idle start at {late[1]}, right after the backlog"
          f" ending {flood[-1][2]}"); ok = False
print(f"{len(flood)} chunks of the flood, {sum(c[0] for c in flood)} bytes; the late line at "
      f"t={late[1]} s, {late[1] - flood[-1][2]:.3f} s after the flood's last stop bit")
sys.exit(0 if ok else 1)
EOF
echo "ok: the flood's writer blocked, its chunks followed each other, a late line started on time"
