#!/usr/bin/env bash
# A live run whose terminal goes away ends by itself, finishes what it writes and exits 129.
#  1. `make run` in tmux (`tmux new 'make run ...'`: make the session's leader, scripts/run
#     between it and trivane-sim), with a recording and a pin trace going: the tmux session is
#     killed. The kernel sends SIGHUP to the leader only, and make waits for its child, so no
#     SIGHUP reaches trivane-sim; its terminal polls as hung up. No process may be left, and the
#     recording must replay to the same pin trace.
#  2. Each live mode on a pseudo-terminal whose master side closes, behind a parent that
#     survives the hang-up and reports the exit code: the view, paced and at full speed,
#     headless with the serial pty, headless with the GDB server, both paced.
#  3. A headless live run whose output pipe loses its reader (EPIPE).
#  4. A headless live run sent SIGHUP, with a recording: the recording replays.
#  5. The view sent SIGHUP while its terminal is still there: it restores the terminal.
# usage: hang_up_test.sh TRIVANE_SIM FIRMWARE_ELF
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" --needs tmux --needs make
here=$(cd "$(dirname "$0")/../../.." && pwd)
firmware=$(readlink -f "$firmware")
sock=$dir/tmux
rec=$dir/session.scn
test_cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null
  # What a failed run left: the processes whose command line names this test's recording.
  local pid
  for pid in $(pgrep -f -- "$rec"); do
    kill -KILL "$pid" 2>/dev/null
  done
  return 0
}
fail() {
  echo "FAIL: $1"
  shift
  for f in "$@"; do
    echo "--- $f"
    cat "$f" 2>/dev/null || true
  done
  exit 1
}
# Waits up to $2 tenths of a second for the command $1 to succeed.
within() {
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
replays() {  # replays recording $1 and compares its pin trace with $2
  "$sim" --firmware "$firmware" --script "$1" --vcd "$dir/replay.vcd" > "$dir/replay.out" 2>&1 ||
    fail "the recording $1 does not replay" "$1" "$dir/replay.out"
  cmp -s "$2" "$dir/replay.vcd" || fail "the replay of $1 traced other pin changes than the run"
}

# 1. The process tree of `make run`: make runs the recipe's shell, which runs scripts/run, which
# execs trivane-sim. A copy of scripts/run in a checkout-shaped folder runs the binary under test.
root=$dir/root
mkdir -p "$root/scripts" "$root/build/host/sim/app"
cp "$here/scripts/run" "$root/scripts/run"
ln -s "$(readlink -f "$sim")" "$root/build/host/sim/app/trivane-sim"
sed -n '/^run:/,/^$/p' "$here/Makefile" | sed 's/scripts\/build [^&]*&& //g' > "$root/Makefile"
grep -q 'scripts/run \$(ARGS)' "$root/Makefile" || fail "no run target in the Makefile" "$root/Makefile"
sed -i 's/^run: .*/run:/' "$root/Makefile"
tmux -S "$sock" new-session -d -x 80 -y 24 \
  "exec env LANG=C.UTF-8 make -C '$root' run ARGS='--firmware $firmware --record $rec --vcd $dir/live.vcd' 2> '$dir/make.err'"
screen() { tmux -S "$sock" capture-pane -p 2>/dev/null || true; }
within 'screen | grep -qF "│enc:2 v:32768 c:0   │"' 200 || { screen; fail "the view did not come up" "$dir/make.err"; }
tmux -S "$sock" send-keys x
within 'screen | grep -qF "│enc:0 v:32769 c:1   │"' 100 || { screen; fail "the knob did not turn"; }
tmux -S "$sock" kill-session
within '! pgrep -f -- "$rec" > /dev/null' 100 ||
  fail "processes are left 10 s after the terminal went away: $(pgrep -af -- "$rec")" "$dir/make.err"
grep -qF "trivane-sim: the terminal went away (hang-up)" "$dir/make.err" ||
  fail "trivane-sim did not say that its terminal went away" "$dir/make.err"
grep -q '^turn 0 1 every ' "$rec" || fail "the recording lacks the turn" "$rec"
replays "$rec" "$dir/live.vcd"
echo "ok: make run ended with its terminal; the recording replays to the same pin trace"

# 2. A parent that ignores SIGHUP starts trivane-sim on a new pseudo-terminal and writes its exit
# code once it ends; the test closes the master side once the board's screen is there.
cat > "$dir/on_pty.py" <<'PY'
import os, pty, select, signal, sys, time
status_file, args = sys.argv[1], sys.argv[2:]
pid, master = pty.fork()
if pid == 0:
    os.environ["TERM"] = "xterm"
    os.environ["LANG"] = "C.UTF-8"
    signal.signal(signal.SIGHUP, signal.SIG_IGN)  # the session leader lives on
    child = os.fork()
    if child == 0:
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        os.execv(args[0], args)
    _, status = os.waitpid(child, 0)
    with open(status_file, "w") as f:
        f.write("%d\n" % os.waitstatus_to_exitcode(status))
    os._exit(0)
seen, deadline = b"", time.time() + 20
while b"enc:2 v:32768" not in seen and time.time() < deadline:
    if select.select([master], [], [], 0.1)[0]:
        try:
            seen += os.read(master, 65536)
        except OSError:
            break
if b"enc:2 v:32768" not in seen:
    sys.exit("the screen never came: %r" % seen[-400:])
os.close(master)
deadline = time.time() + 10
while not os.path.exists(status_file) or not open(status_file).read():
    if time.time() > deadline:
        sys.exit("trivane-sim was still running 10 s after its terminal went away")
    time.sleep(0.05)
PY
while read -r name args; do
  rm -f "$dir/status"
  # shellcheck disable=SC2086
  python3 "$dir/on_pty.py" "$dir/status" "$sim" --firmware "$firmware" $args ||
    fail "$name: the run did not end with its terminal"
  [ "$(cat "$dir/status")" = 129 ] || fail "$name: exit code $(cat "$dir/status"), not 129"
  echo "ok: $name ended with exit code 129 when its terminal went away"
done <<'MODES'
view --speed 4
view-full-speed --speed max
headless-serial --headless --speed 4 --serial pty
headless-gdb --headless --speed 4 --gdb 0
MODES

# 3. Output into a pipe whose reader goes away after the first screens.
set +o pipefail
{
  "$sim" --firmware "$firmware" --headless --speed 1 --serial pty 2> "$dir/pipe.err"
  echo $? > "$dir/status"
} | head -c 300 > /dev/null
set -o pipefail
within '[ -s "$dir/status" ]' 100 || fail "the run went on after its output's reader left"
[ "$(cat "$dir/status")" = 129 ] || fail "exit code $(cat "$dir/status") when the output's reader left, not 129" "$dir/pipe.err"
echo "ok: a headless run ended with exit code 129 when its output's reader went away"

# 4. SIGHUP to a headless live run with a recording.
"$sim" --firmware "$firmware" --headless --speed 4 --record "$dir/hup.scn" --vcd "$dir/hup.vcd" \
  > "$dir/hup.out" 2>&1 &
sim_pid=$!
within 'grep -qF "|enc:2 v:32768 c:0   |" "$dir/hup.out" 2>/dev/null' 200 || fail "no running screen" "$dir/hup.out"
kill -HUP "$sim_pid"
status=0
wait "$sim_pid" || status=$?
sim_pid=
[ "$status" = 129 ] || fail "exit code $status after SIGHUP, not 129" "$dir/hup.out"
replays "$dir/hup.scn" "$dir/hup.vcd"
echo "ok: SIGHUP ended a headless run with 129; its recording replays to the same pin trace"

# 5. The view in an interactive shell in tmux, sent SIGHUP: the shell echoes again afterwards.
tmux -S "$sock" new-session -d -s hup -x 80 -y 24 "env LANG=C.UTF-8 PS1='$ ' bash --norc -i"
tmux -S "$sock" send-keys -t hup "'$sim' --firmware '$firmware' --speed 4; echo status=\$?" Enter
within 'screen | grep -qF "│enc:2 v:32768 c:0   │"' 200 || { screen; fail "the view did not come up"; }
view_pid=$(pgrep -P "$(tmux -S "$sock" display -p -t hup '#{pane_pid}')")
kill -HUP "$view_pid"
within 'screen | grep -qx "status=129"' 100 || { screen; fail "the view did not end with 129 after SIGHUP"; }
screen | grep -qF "trivane-sim: hang-up (SIGHUP); the run ended" ||
  { screen; fail "the view did not name the SIGHUP"; }
# The modes the view left (bash's line editor sets its own only while it reads a line).
tmux -S "$sock" send-keys -t hup "stty -a | tr ' ' '\\n' | grep -xE -- '-?(icanon|echo)' | tr '\\n' ,; echo" Enter
within 'screen | grep -qE "^-?icanon,-?echo,$"' 50 || { screen; fail "no terminal modes read"; }
screen | grep -qx 'icanon,echo,' || { screen; fail "the terminal was not given back in its modes"; }
echo "ok: the view sent SIGHUP ended with 129 and gave its terminal back"
