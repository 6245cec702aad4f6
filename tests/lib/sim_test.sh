# The common start of the shell tests that run trivane-sim on the real image. Sourced as
#   source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$@" [--needs TOOL]...
# with the test's arguments TRIVANE_SIM FIRMWARE_ELF. Sets `sim` and `firmware`, and `dir`, a
# fresh folder removed at exit; skips (exit 77) when a needed tool is missing and fails when the
# image is. At exit it kills the processes whose ids are in `sim_pid` and `pids`, after calling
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
cleanup() {
  if declare -F test_cleanup >/dev/null; then
    test_cleanup || true
  fi
  for pid in $pids $sim_pid; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
