# The common start of the shell tests that run trivane-sim on the real image. Sourced as
#   source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" [--needs TOOL]...
# with the test's arguments TRIVANE_SIM FIRMWARE_ELF. Sets `sim` and `firmware`, and `dir`, a
# fresh folder removed at exit; skips (exit 77) when a needed tool is missing and fails when the
# image is. At exit it kills the processes whose ids are in `sim_pid` and `pids`, and what its tmux
# panes left running after a grace period, after calling
# `test_cleanup` when the test defines it.
set -euo pipefail
sim=$1
firmware=$2
shift 2
while [ $# -gt 0 ]; do
  if [ "$1" = --needs ] && ! command -v "$2" >/dev/null; then
    echo "SKIP: $2 is not installed (scripts/bootstrap installs it)"
    exit 77
  fi
  shift 2
done
if [ ! -f "$firmware" ]; then
  echo "FAIL: no firmware image at $firmware (make firmware builds it)"
  exit 1
fi
dir=$(mktemp -d)
sim_pid=
pids=
# The processes of this test's tmux panes (their TMUX names a socket in $dir).
left_in_tmux() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != $$ ] || continue
    if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -q "^TMUX=$dir/"; then
      echo "${p#/proc/}"
    fi
  done
}
cleanup() {
  if declare -F test_cleanup >/dev/null; then
    test_cleanup || true
  fi
  # A pane's program ends by itself when the tmux server goes; one still there after a grace
  # period (a sanitizer's exit-time leak check can hang on a vanished terminal) is killed, so that
  # no test leaves a process behind.
  local i left
  for ((i = 0; i < 100; i++)); do
    left=$(left_in_tmux)
    [ -n "$left" ] || break
    sleep 0.05
  done
  if [ -n "$left" ]; then
    echo "note: killing what the tmux panes left running: $(echo $left)"
    kill -9 $left 2>/dev/null || true
  fi
  for pid in $pids $sim_pid; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
