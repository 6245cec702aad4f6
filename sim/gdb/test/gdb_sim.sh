# Helpers of the gdb-multiarch tests, sourced after sim_test.sh: `fail` reports with every *.out
# of the test folder, `start_gdb_sim IMAGE` starts trivane-sim headless with its gdb server on a
# free port and sets `sim_pid` and `port`.
fail() {
  echo "FAIL: $1"
  for f in "$dir"/*.out; do
    echo "--- $(basename "$f"):"
    cat "$f"
  done
  exit 1
}

start_gdb_sim() {
  "$sim" --firmware "$1" --headless --gdb 0 --for 600s > "$dir/sim.out" 2>&1 &
  sim_pid=$!
  port=
  local i
  for ((i = 0; i < 200; i++)); do
    port=$(grep -oE 'gdb server on 127\.0\.0\.1:[0-9]+' "$dir/sim.out" | grep -oE '[0-9]+$' || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  fail "the simulator announced no gdb port"
}
